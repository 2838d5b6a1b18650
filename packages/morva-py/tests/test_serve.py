"""`serve` from start-up to Ctrl+C: what it prints, the port search, its start-up
errors, the session files, and a second `serve` in one process. (`make serve` itself is
smoke-tested by scripts/smoke-serve.sh, outside pytest: it installs dependencies
and reinstalls the module this test session is using.)

Every server runs in a Python process of its own (`python -u`) with HOME pointing
at a fresh temporary folder and USERPROFILE removed, on ports the test picks."""

import inspect
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

import _morva_sdk as sdk

WAIT = 30  # seconds any one step may take before the test fails

RULE = "=" * 40
TIME_STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ")


def start_lines(port):
    return [f"Starting Morva server (port {port})...", "Press Ctrl+C to stop", ""]


def banner(port):
    return [f"<time> Morva hooks registered for port {port}", RULE, "  Morva Dashboard", f"  http://127.0.0.1:{port}", RULE, "  Press Ctrl+C to stop", "",
            f"<time> Morva server started on http://127.0.0.1:{port}"]


def in_use(port):
    line = f"Port {port} is in use, trying port {port + 1}..."
    return [line, "<time> " + line]  # the console line, then the log line


SHUTDOWN = ["", "Saving sessions before exit...", "Shutdown complete."]


# ---- ports --------------------------------------------------------------------

def hold(port):
    """A listening socket on 127.0.0.1:port, as another program would hold it;
    None when the port is taken already."""
    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", port))
        holder.listen()
    except OSError:
        holder.close()
        return None
    return holder


def free_window(span=1):
    """A start port whose `span` ports are free now, below the ephemeral range."""
    for _ in range(100):
        start = random.randrange(20000, 30000)
        holders = [hold(port) for port in range(start, start + span)]
        for holder in holders:
            if holder:
                holder.close()
        if all(holders):
            return start
    pytest.fail(f"no free window of {span} ports")


def hold_all(start, count):
    holders = [hold(port) for port in range(start, start + count)]
    if not all(holders):
        for holder in holders:
            if holder:
                holder.close()
        return None
    return holders


def get_health(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/health", timeout=WAIT) as answer:
        return answer.status, json.loads(answer.read())


# ---- the server process ---------------------------------------------------------

class ServerProcess:
    """A fresh interpreter running `script`; its stdout is read line by line as it
    comes, so the test can act on a line (send Ctrl+C after the banner)."""

    def __init__(self, home, script, env=None, command=None, new_group=False):
        environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
        environment.pop("USERPROFILE", None)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.new_group = new_group
        self.process = subprocess.Popen(
            command or [sys.executable, "-u", "-c", script], cwd=home, env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=new_group)
        self.raw = []  # every line as bytes, line ending included
        self.lines = []  # decoded, line ending removed, time stamps replaced by "<time> "
        self._arrived = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self._stderr.append(self.process.stderr.read()), daemon=True).start()

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            self._arrived.put(raw)
        self._arrived.put(None)

    def _take(self, deadline):
        raw = self._arrived.get(timeout=max(0.0, deadline - time.monotonic()))
        if raw is None:
            return False
        self.raw.append(raw)
        line = raw.decode().removesuffix("\n")
        self.lines.append(TIME_STAMP.sub("<time> ", line, count=1) if TIME_STAMP.match(line) else line)
        return True

    def wait_for(self, pattern, timeout=WAIT):
        """Reads lines until one matches `pattern` (a regular expression) and
        returns its match."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                if not self._take(deadline):
                    break
                found = re.fullmatch(pattern, self.lines[-1])
                if found:
                    return found
        except queue.Empty:
            pass
        pytest.fail(f"no line {pattern!r} in {self.lines!r}; stderr {self.stderr()!r}")

    def wait_for_port(self):
        """Waits for the banner's address and returns its port."""
        return int(self.wait_for(r"  http://127\.0\.0\.1:(\d+)").group(1))

    def ctrl_c(self):
        if self.new_group:
            os.killpg(self.process.pid, signal.SIGINT)  # as the terminal does: the whole group
        else:
            self.process.send_signal(signal.SIGINT)

    def finish(self, timeout=WAIT):
        """Waits for the process to end and reads the rest of its output; returns
        the exit code."""
        code = self.process.wait(timeout=timeout)
        deadline = time.monotonic() + timeout
        while self._take(deadline):
            pass
        return code

    def stderr(self):
        return b"".join(self._stderr).decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


@pytest.fixture
def servers():
    """Starts server processes; kills any that a failing test left running."""
    started = []

    def start(home, script, **options):
        server = ServerProcess(home, script, **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def serve_script(port):
    return ("import _morva_sdk as m\n"
            f"result = m.serve({port})\n"
            "print('serve returned', repr(result))\n")


def failing_serve_script(port, unprivileged=False):
    drop = ("import os\n"
            "if os.geteuid() == 0:\n"
            "    os.setgid(65534); os.setuid(65534)\n") if unprivileged else ""
    return ("import _morva_sdk as m\n" + drop +
            "try:\n"
            f"    m.serve({port})\n"
            "except Exception as error:\n"
            "    print('raised', type(error).__name__, error)\n")


def write_session(folder, session_id, **members):
    folder.mkdir(parents=True, exist_ok=True)
    document = {"id": session_id, "task": f"task of {session_id}", **members}
    # Compact on purpose: the server's own files are pretty-printed, so a
    # rewrite at shutdown shows.
    (folder / f"{session_id}.json").write_text(json.dumps(document))


def run_until_ctrl_c(server, port=None):
    """The banner's port answers, then Ctrl+C; returns the exit code. `port`:
    the banner's, when the test has read it already."""
    port = port if port is not None else server.wait_for_port()
    server.wait_for(r"<time> Morva server started on .*")
    # Answering proves serving has begun, and with it the Ctrl+C wait.
    assert get_health(port) == (200, {"requests": 1, "status": "ok", "uptime_secs": 0})
    server.ctrl_c()
    return server.finish()


# ---- start-up and Ctrl+C -----------------------------------------------------------

@pytest.mark.parametrize("saved", [0, 3], ids=["no saved sessions", "three saved sessions"])
def test_clean_start_and_ctrl_c_print_exactly_these_lines(servers, home, saved):
    sessions = home / ".morva" / "sessions"
    for n in range(saved):
        write_session(sessions, f"s{n}")
    port = free_window()
    server = servers(home, serve_script(port))

    assert run_until_ctrl_c(server) == 0, server.stderr()

    loaded = [f"Loaded {saved} historical sessions"] if saved else []
    assert server.lines == (start_lines(port) + loaded + banner(port) + SHUTDOWN
                            + ["serve returned None"])
    # One line per write, each ended by a line feed alone.
    assert all(raw.endswith(b"\n") and not raw.endswith(b"\r\n") for raw in server.raw)
    assert server.stderr() == ""
    # The shutdown save rewrote every loaded session (pretty-printed now); an
    # empty store still leaves the folder.
    assert sorted(path.name for path in sessions.iterdir()) == [f"s{n}.json" for n in range(saved)]
    for n in range(saved):
        text = (sessions / f"s{n}.json").read_text()
        assert text.startswith("{\n  ")
        assert json.loads(text)["task"] == f"task of s{n}"


def test_busy_ports_are_announced_and_skipped(servers, home):
    start = free_window(3)
    holders = hold_all(start, 2)
    assert holders, "the two ports were taken meanwhile"
    server = servers(home, serve_script(start))

    assert run_until_ctrl_c(server) == 0, server.stderr()

    assert server.lines == (start_lines(start) + in_use(start) + in_use(start + 1) + banner(start + 2)
                            + SHUTDOWN + ["serve returned None"])
    for holder in holders:
        holder.close()


def test_port_zero_serves_on_the_port_the_system_picks(servers, home):
    server = servers(home, serve_script(0))
    port = server.wait_for_port()

    assert port != 0
    assert run_until_ctrl_c(server, port) == 0
    assert server.lines == start_lines(0) + banner(port) + SHUTDOWN + ["serve returned None"]


# (name, start port or None for a free window, ports held from the start port, error)
NO_FREE_PORT = [
    pytest.param(None, 101, "No free port found between {start} and {after}", id="all 101 ports in use"),
    pytest.param(65530, 6, "No free port found between 65530 and 65536", id="window ends at 65535, no wrap"),
]


@pytest.mark.parametrize("start, held, error", NO_FREE_PORT)
def test_no_free_port_ends_serve_with_an_error_and_writes_nothing(servers, home, start, held, error):
    start = start if start is not None else free_window(held + 1)
    holders = hold_all(start, held)
    if holders is None:
        pytest.skip(f"ports {start} to {start + held - 1} are not all free")
    server = servers(home, failing_serve_script(start))

    assert server.finish() == 0, server.stderr()

    notices = [line for port in range(start, start + held) for line in in_use(port)]
    message = error.format(start=start, after=start + held)
    assert server.lines == start_lines(start) + notices + ["raised RuntimeError " + message]
    assert list(home.iterdir()) == []  # no session folder, no hooks, no port file
    for holder in holders:
        holder.close()


def test_another_bind_error_ends_serve_with_the_system_text(servers, home):
    # A port below 1024 is refused to a user without privileges: the script
    # gives them up after the import when it runs as root.
    if int(Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text()) <= 1023:
        pytest.skip("port 1023 needs no privileges here")
    server = servers(home, failing_serve_script(1023, unprivileged=True))

    assert server.finish() == 0, server.stderr()

    assert server.lines == start_lines(1023) + ["raised RuntimeError Failed to bind to port 1023: Permission denied"]
    assert list(home.iterdir()) == []


def test_ctrl_c_with_a_request_half_sent_still_ends_serve(servers, home):
    port = free_window()
    server = servers(home, serve_script(port))
    server.wait_for_port()
    get_health(port)
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.sendall(f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        server.ctrl_c()
        # The graceful stop waits a bounded time for answers in progress.
        assert server.finish(timeout=WAIT) == 0, server.stderr()
    assert server.lines[-4:] == SHUTDOWN + ["serve returned None"]


def test_second_serve_works_and_ctrl_c_reaches_python_afterwards(servers, home):
    first, second = free_window(), free_window()
    script = ("import _morva_sdk as m\n"
              f"print('first', m.serve({first}))\n"
              f"print('second', m.serve({second}))\n"
              "n = 0\n"
              "try:\n"
              # Printed inside the try: a Ctrl+C sent as soon as the line
              # shows must land where it is caught.
              "    print('looping')\n"
              "    while True:\n"
              "        n += 1\n"
              "except KeyboardInterrupt:\n"
              "    print('KeyboardInterrupt')\n")
    server = servers(home, script)

    port = server.wait_for_port()
    assert get_health(port) == (200, {"requests": 1, "status": "ok", "uptime_secs": 0})
    server.ctrl_c()
    server.wait_for("first None")
    # The health figures belong to the module: the second server counts on.
    port = server.wait_for_port()
    assert get_health(port)[1]["requests"] == 2
    server.ctrl_c()
    server.wait_for("second None")
    server.wait_for("looping")
    server.ctrl_c()
    assert server.finish() == 0, server.stderr()

    # The same three lines again, and the one logger of the first call: each
    # event logged once.
    assert server.lines == (start_lines(first) + banner(first) + SHUTDOWN + ["first None"]
                            + start_lines(second) + banner(second) + SHUTDOWN + ["second None"]
                            + ["looping", "KeyboardInterrupt"])


# ---- one server per home folder --------------------------------------------------------

def test_a_second_server_on_the_same_home_is_refused_before_it_writes_anything(servers, home, tmp_path):
    first = servers(home, serve_script(free_window()))
    port = first.wait_for_port()
    first.wait_for(r"<time> Morva server started on .*")
    watched = [home / ".claude" / "settings.json", home / ".morva" / "port", home / ".morva" / "observe_hook.mjs"]
    before = {path: path.read_bytes() for path in watched}

    second_port = free_window()
    second = servers(home, failing_serve_script(second_port))
    assert second.finish() == 0, second.stderr()

    refusal = second.lines[-1]
    assert second.lines[:-1] == start_lines(second_port)
    assert refusal.startswith("raised RuntimeError Another Morva server is already running for "), refusal
    assert f"PID {first.process.pid}, on port {port} (http://127.0.0.1:{port})" in refusal, refusal
    assert {path: path.read_bytes() for path in watched} == before
    # The first server goes on serving, and one on another home is not refused.
    assert get_health(port)[0] == 200
    other = tmp_path / "other-home"
    other.mkdir()
    third = servers(other, serve_script(free_window()))
    assert run_until_ctrl_c(third) == 0, third.stderr()
    first.ctrl_c()
    assert first.finish() == 0, first.stderr()
    assert first.lines[-1] == "serve returned None"


def test_a_killed_server_leaves_no_lock_behind(servers, home):
    first = servers(home, serve_script(free_window()))
    first.wait_for_port()
    first.process.kill()
    first.process.wait()

    second = servers(home, serve_script(free_window()))
    assert run_until_ctrl_c(second) == 0, second.stderr()
    assert second.lines[-1] == "serve returned None"


def test_a_saved_session_survives_a_restart_with_its_data(servers, home):
    sessions = home / ".morva" / "sessions"
    event = {"type": "started", "agent_id": "agent-7", "task": "refactor", "timestamp": "2025-01-02T03:04:05Z"}
    write_session(sessions, "kept", agent_type="claude-code", preset="claude-code", status="completed",
                  created_at="2025-01-02T03:04:05+00:00", completed_at="2025-01-02T04:00:00+00:00",
                  event_count=1, events=[event], prompt_history=["first prompt"],
                  tool_counts={"Bash": 4}, tool_errors={"Bash": 1}, total_input_tokens=1200,
                  total_output_tokens=340, total_cache_read=5, total_cache_write=6,
                  user_prompt_count=1, subagent_count=2, model_name="model-x", stop_reason="done")

    saved = []
    for _ in range(2):
        server = servers(home, serve_script(free_window()))
        assert run_until_ctrl_c(server) == 0, server.stderr()
        assert "Loaded 1 historical sessions" in server.lines
        saved.append((sessions / "kept.json").read_text())

    # Loading and saving again changes nothing, and the file holds what was given.
    assert saved[0] == saved[1]
    document = json.loads(saved[1])
    expected = {
        "task": "task of kept", "agent_type": "claude-code", "status": "completed", "event_count": 1,
        "prompt_history": ["first prompt"], "tool_counts": {"Bash": 4}, "tool_errors": {"Bash": 1},
        "total_input_tokens": 1200, "total_output_tokens": 340, "total_cache_read": 5,
        "total_cache_write": 6, "user_prompt_count": 1, "subagent_count": 2,
        "model_name": "model-x", "stop_reason": "done",
    }
    assert {key: document[key] for key in expected} == expected
    assert document["events"] == [event]
    assert document["created_at"].startswith("2025-01-02T03:04:05")


def file_versions(folder):
    """Each file's inode and modification time: a save writes a new file and
    renames it over the old one, so a rewrite changes the inode."""
    return {path.name: (path.stat().st_ino, path.stat().st_mtime_ns) for path in folder.iterdir()}


def test_a_start_and_stop_rewrites_no_file_that_did_not_change(servers, home):
    sessions = home / ".morva" / "sessions"
    for n in range(3):
        write_session(sessions, f"s{n}")
    first = servers(home, serve_script(free_window()))
    assert run_until_ctrl_c(first) == 0, first.stderr()
    written = file_versions(sessions)  # the compact files, now in the server's own form

    second = servers(home, serve_script(free_window()))
    assert run_until_ctrl_c(second) == 0, second.stderr()

    assert "Loaded 3 historical sessions" in second.lines
    assert file_versions(sessions) == written


def test_sessions_not_saved_at_shutdown_end_serve_with_a_runtime_error(servers, home):
    sessions = home / ".morva" / "sessions"
    for n in range(2):
        write_session(sessions, f"s{n}")
    server = servers(home, failing_serve_script(free_window()))
    port = server.wait_for_port()
    server.wait_for(r"<time> Morva server started on .*")
    assert get_health(port)[0] == 200
    # Gone from under the running server, and a file holds its name: no pass
    # can make the folder again.
    shutil.rmtree(sessions)
    sessions.write_text("not a folder")
    server.ctrl_c()

    assert server.finish() == 0, server.stderr()

    assert server.lines[-1] == "raised RuntimeError 2 sessions were not saved at shutdown"
    assert "Saving sessions before exit..." in server.lines
    assert "Shutdown complete." not in server.lines
    lost = sorted(line for line in server.lines if "Session not saved at shutdown" in line)
    assert lost == [f"<time> Session not saved at shutdown session_id=s{n} reason=Not a directory" for n in range(2)]
    assert sessions.read_text() == "not a folder"


# ---- the logger -------------------------------------------------------------------

@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)],
                         ids=["NO_COLOR unset", "NO_COLOR empty", "NO_COLOR=1"])
def test_log_lines_are_coloured_unless_no_color_is_set(servers, home, no_color, coloured):
    server = servers(home, serve_script(0), env={"NO_COLOR": no_color})
    port = server.wait_for_port()
    server.wait_for(r".*Morva server started on .*")

    line = server.raw[-1].decode()
    assert line.startswith("\x1b[") == coloured, repr(line)
    # Neither level nor target, whether coloured or not.
    plain = re.sub(r"\x1b\[[0-9;]*m", "", line)
    assert TIME_STAMP.match(plain), repr(line)
    assert plain[TIME_STAMP.match(plain).end():] == f"Morva server started on http://127.0.0.1:{port}\n"
    get_health(port)
    server.ctrl_c()
    assert server.finish() == 0


# ---- arguments, signature and doc ----------------------------------------------------

def test_serve_signature_and_doc():
    assert str(inspect.signature(sdk.serve)) == "(port=3000)"
    assert sdk.serve.__doc__ == ("Start the Morva dashboard server.\n"
                                 "Tries port 3000, then 3001, 3002... until it finds a free one.")


def test_bad_port_arguments_are_refused_before_anything_is_printed(run_python):
    # In a process of its own: a port accepted by mistake would start a server.
    done = run_python(
        "import _morva_sdk as m\n"
        "class Index:\n"
        "    def __index__(self): return 70000\n"
        "cases = [((65536,), {}), ((-1,), {}), ((Index(),), {}), (('3000',), {}), ((1.5,), {}),\n"
        "         ((None,), {}), ((1, 2), {}), ((), {'prot': 1}), ((1,), {'port': 1})]\n"
        "for args, kwargs in cases:\n"
        "    try:\n"
        "        m.serve(*args, **kwargs)\n"
        "    except Exception as error:\n"
        "        print(type(error).__name__)\n", timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["OverflowError", "OverflowError", "OverflowError", "TypeError",
                                       "TypeError", "TypeError", "TypeError", "TypeError", "TypeError", ""]


# ---- deleting sessions for good -------------------------------------------------------

def call(port, method, path):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        assert answer.status == 200
        return json.loads(answer.read())


def post_event(port, session_id):
    body = json.dumps({"agentClass": "claude-code", "sessionId": session_id, "agentId": "root",
                       "hookName": "SessionStart", "payload": {"model": "claude-sonnet-4-5"},
                       "flags": {"startsSession": True}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/ingest/event", data=body,
                                     method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        assert answer.status == 200


def listed_ids(port):
    return sorted(row["id"] for row in call(port, "GET", "/api/v1/sessions")["sessions"])


def test_a_deleted_session_stays_gone_after_a_restart(servers, home):
    import hashlib
    import urllib.parse

    sessions = home / ".morva" / "sessions"
    long_id = "x" * 300
    write_session(sessions, "s1", status="completed")
    # A stray copy beside the real file, holding older data of the same session.
    (sessions / "copy.json").write_text(json.dumps({"id": "s1", "task": "stale copy"}))
    (sessions / "~612f62.json").write_text(json.dumps({"id": "a/b", "task": "slashed"}))
    (sessions / f"~h{hashlib.sha256(long_id.encode()).hexdigest()}.json").write_text(
        json.dumps({"id": long_id, "task": "long"}))
    write_session(sessions, "keep")
    every_file = sorted(path.name for path in sessions.iterdir())

    # The real file wins at start, and the save at shutdown leaves the copy as it was.
    server = servers(home, serve_script(free_window()))
    port = server.wait_for_port()
    assert listed_ids(port) == sorted(["s1", "a/b", long_id, "keep"])
    post_event(port, "live")
    assert call(port, "GET", "/api/v1/sessions/s1")["task"] == "task of s1"
    assert run_until_ctrl_c(server, port) == 0, server.stderr()
    assert json.loads((sessions / "s1.json").read_text())["task"] == "task of s1"
    assert json.loads((sessions / "copy.json").read_text())["task"] == "stale copy"

    # The ingested session was saved at Ctrl+C and is back.
    server = servers(home, serve_script(free_window()))
    port = server.wait_for_port()
    assert listed_ids(port) == sorted(["s1", "a/b", long_id, "keep", "live"])
    assert call(port, "GET", "/api/v1/sessions/s1")["task"] == "task of s1"
    for session_id in ["s1", "a/b", long_id, "live"]:
        quoted = urllib.parse.quote(session_id, safe="")
        assert call(port, "DELETE", f"/api/v1/sessions/{quoted}") == {"deleted": session_id}
    assert sorted(path.name for path in sessions.iterdir()) == ["keep.json"], every_file
    assert listed_ids(port) == ["keep"]
    assert run_until_ctrl_c(server, port) == 0, server.stderr()

    server = servers(home, serve_script(free_window()))
    port = server.wait_for_port()
    assert listed_ids(port) == ["keep"]
    assert call(port, "GET", "/api/v1/sessions/s1") == {"error": "session not found", "id": "s1"}
    assert run_until_ctrl_c(server, port) == 0, server.stderr()
