"""GET /api/v1/ingest/status and /api/v1/agents/status from a server in a process
of its own, over the sessions saved in a fresh home folder (USERPROFILE removed):
the answers byte for byte."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

WAIT = 30  # seconds any one step may take


class Server:
    """`serve(0)` in a fresh interpreter; the port is read from the banner."""

    def __init__(self, home):
        environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
        environment.pop("USERPROFILE", None)
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", "import _morva_sdk as m; m.serve(0)"], cwd=home,
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self._wait_for_port()

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            self.lines.put(raw.decode(errors="replace"))
        self.lines.put(None)

    def _wait_for_port(self):
        deadline = time.monotonic() + WAIT
        seen = []
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                pytest.fail(f"the server ended before its banner: {seen!r} {self.process.stderr.read()!r}")
            seen.append(line)
            found = re.fullmatch(r"  http://127\.0\.0\.1:(\d+)\n", line)
            if found:
                return int(found.group(1))

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=WAIT) as answer:
            assert answer.status == 200
            assert answer.headers["content-type"] == "application/json"
            return answer.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


@pytest.fixture
def start():
    started = []

    def run(home):
        server = Server(home)
        started.append(server)
        return server

    yield run
    for server in started:
        server.stop()


def save(home, session_id, **members):
    folder = home / ".morva" / "sessions"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{session_id}.json").write_text(json.dumps({"id": session_id, **members}))


def unseen(agent_type):
    return {"active_sessions": 0, "agent_type": agent_type, "last_seen": None, "session_count": 0,
            "status": "not_detected"}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


KNOWN = ["aider", "antigravity", "autogen", "claude-code", "cline", "copilot", "crewai", "cursor", "devin",
         "langgraph", "windsurf"]


def test_an_empty_home_answers_the_waiting_monitor_and_the_eleven_known_agents(start, home):
    server = start(home)

    assert server.get("/api/v1/ingest/status") == (
        b'{"activeSessions":0,"autoCreatedSessions":0,"message":"Waiting for agent activity...",'
        b'"status":"ok","totalDetections":0,"totalEventsInRing":0,"totalInterventions":0,'
        b'"totalObservations":0,"totalSessions":0}')
    assert server.get("/api/v1/agents/status") == compact(
        {"agents": [unseen(name) for name in KNOWN], "total_agent_types_detected": 0})


def test_saved_sessions_are_counted_and_grouped_by_agent_type(start, home):
    started = {"type": "started", "agent_id": "root", "task": "t", "timestamp": "2025-01-02T03:04:05Z"}
    delta = {"type": "output_delta", "agent_id": "root", "text": "x", "timestamp": "2025-01-02T03:04:06Z"}
    save(home, "alpha", task="(live agent session)", agent_type="claude-code", status="running",
         created_at="2025-01-02T03:04:05+00:00", events=[delta, started], event_count=40)
    save(home, "beta", task="fix the parser", agent_type="cursor", status="completed",
         created_at="2025-01-02T03:04:05.5+00:00", completed_at="2025-01-02T04:00:00.123456+00:00",
         events=[started])
    save(home, "gamma", task="(live agent session) ", agent_type="openai-swarm", status="paused",
         created_at="2025-01-03T00:00:00.000000001+00:00")
    save(home, "delta", task="", agent_type="solo", status="running", created_at="2025-01-04T10:20:30.250+00:00")
    server = start(home)

    assert server.get("/api/v1/ingest/status") == (
        b'{"activeSessions":2,"autoCreatedSessions":1,"message":"2 agent(s) being monitored",'
        b'"status":"ok","totalDetections":0,"totalEventsInRing":3,"totalInterventions":0,'
        b'"totalObservations":0,"totalSessions":4}')

    rows = {name: unseen(name) for name in KNOWN}
    rows["claude-code"] = {"active_sessions": 1, "agent_type": "claude-code",
                           "last_seen": "2025-01-02T03:04:05+00:00", "session_count": 1, "status": "connected"}
    rows["cursor"] = {"active_sessions": 0, "agent_type": "cursor",
                      "last_seen": "2025-01-02T04:00:00.123456+00:00", "session_count": 1, "status": "connected"}
    rows["openai-swarm"] = {"active_sessions": 0, "agent_type": "openai-swarm",
                            "last_seen": "2025-01-03T00:00:00.000000001+00:00", "session_count": 1,
                            "status": "connected"}
    rows["solo"] = {"active_sessions": 1, "agent_type": "solo", "last_seen": "2025-01-04T10:20:30.250+00:00",
                    "session_count": 1, "status": "connected"}
    assert server.get("/api/v1/agents/status") == compact(
        {"agents": [rows[name] for name in sorted(rows)], "total_agent_types_detected": 4})
