"""The whole system as a user meets it: `make serve` on a fresh home folder
installs the hooks; a realistic coding session played through the installed
Node.js hook becomes one session with the hand-worked values of
coding-session.expected.json; the real coding agent (when its program is
installed, requirements-e2e.txt) runs a scripted session offline through the
same hooks; Chromium shows the replayed session on the Monitor, in Sessions,
in every analysis tab and in the downloaded report (screenshots in
build/dashboard-screens/, when Debian's chromium is installed); Ctrl+C saves,
a restart loads it back and leaves the agent's settings alone, and a start on
a held port moves the hooks to the next port.

One scenario, in order, because each step needs the state the one before left:
about a minute, most of it three `make serve` starts (each reinstalls the
module) and the agent's runs.
"""

import collections
import importlib.util
import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
SERVER_TESTS = REPO / "packages" / "morva-server" / "tests"
FIXTURES = SERVER_TESTS / "fixtures"
FIXTURE_LINES = (FIXTURES / "coding-session.jsonl").read_text(encoding="utf-8").splitlines()
EXPECTED = json.loads((FIXTURES / "coding-session.expected.json").read_text(encoding="utf-8"))["values"]
HOOK_EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
               "SessionEnd", "Stop", "PreCompact", "PostCompact", "SubagentStart", "SubagentStop",
               "Notification"]
START_LIMIT = 300  # seconds: `make serve` first brings the module up to date
STOP_LIMIT = 30
BANNER = re.compile(r"  http://127\.0\.0\.1:(\d+)")


def load(name):
    spec = importlib.util.spec_from_file_location(name, SERVER_TESTS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


replay_hooks = load("replay_hooks")
agent_session = load("agent_session")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def clean_environment(home):
    """HOME the test's folder, USERPROFILE unset, no model variables, and
    nothing of an outer make (its job server) leaking into ours."""
    env = dict(os.environ, HOME=str(home), NO_COLOR="1")
    for name in ("USERPROFILE", "MAKEFLAGS", "MAKELEVEL", "MFLAGS", "CLAUDE_MODEL", "ANTHROPIC_MODEL",
                 "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL", "GEMINI_MODEL",
                 "MORVA_SERVER_URL", "MORVA_SERVER_PORT", "CLAUDE_SESSION_ID"):
        env.pop(name, None)
    return env


class MakeServe:
    """`make serve PORT=<port>` as a process group of its own."""

    def __init__(self, home, port):
        self.process = subprocess.Popen(
            ["make", "--no-print-directory", "serve", f"PORT={port}"], cwd=REPO, env=clean_environment(home),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.lines = []
        self.port = None
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for_line(lambda line: BANNER.fullmatch(line), START_LIMIT, "the banner")
        self.port = int(next(BANNER.fullmatch(line).group(1) for line in self.lines if BANNER.fullmatch(line)))

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            with self._changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self.lines.append(None)
            self._changed.notify_all()

    def wait_for_line(self, matches, limit, what):
        deadline = time.monotonic() + limit
        with self._changed:
            while not any(line is not None and matches(line) for line in self.lines):
                if None in self.lines:
                    self.kill()
                    pytest.fail(f"`make serve` ended before {what}: {self.lines[-30:]!r}")
                if not self._changed.wait(deadline - time.monotonic()) and time.monotonic() >= deadline:
                    self.kill()
                    pytest.fail(f"`make serve` showed no {what} in {limit} s: {self.lines[-30:]!r}")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def ctrl_c(self):
        """Ctrl+C to the whole group, as a terminal sends it; waits for the save."""
        os.killpg(self.process.pid, signal.SIGINT)
        self.wait_for_line(lambda line: line == "Shutdown complete.", STOP_LIMIT, "the end of the shutdown")
        self.process.wait(timeout=STOP_LIMIT)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def get_json(base, path):
    try:
        with urllib.request.urlopen(base + path, timeout=30) as answer:
            body = answer.read()
            status = answer.status
    except urllib.error.HTTPError as error:
        return error.code, None
    try:
        return status, json.loads(body)
    except ValueError:
        return status, None  # the dashboard page, say


def hook_log(home):
    """The lines of ~/.morva/hook.log without their time stamps."""
    path = home / ".morva" / "hook.log"
    if not path.exists():
        return []
    lines = path.read_text(encoding="utf-8").splitlines()
    assert all(re.match(r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] ", line) for line in lines), lines
    return [line.split("] ", 1)[1] for line in lines]


def node_commands(home):
    """Per event: the commands of its first empty-matcher group."""
    settings = json.loads((home / ".claude" / "settings.json").read_text(encoding="utf-8"))
    return {event: replay_hooks.registered_commands(settings, event) for event in HOOK_EVENTS}


def assert_hooks_name_port(home, port):
    assert (home / ".morva" / "port").read_text() == str(port)
    assert (home / ".morva" / "observe_hook.mjs").is_file()
    assert (home / ".morva" / "observe_hook.ps1").is_file()
    for event, commands in node_commands(home).items():
        ours = [command for command in commands if "observe_hook.mjs" in command]
        assert len(ours) == 1, (event, commands)
        assert ours[0].startswith("node ") and ours[0].endswith(f"--port {port}"), (event, ours)


def replay(home, lines):
    runs = replay_hooks.replay(lines, home / ".claude" / "settings.json", env=clean_environment(home))
    assert runs and all(run.returncode == 0 for run in runs), [(r.hook, r.returncode, r.stderr) for r in runs]
    return runs


def session_row(base, session_id):
    status, listed = get_json(base, "/api/v1/sessions")
    assert status == 200
    rows = [row for row in listed["sessions"] if row["id"] == session_id]
    assert len(rows) == 1, [row["id"] for row in listed["sessions"]]
    return rows[0]


def check_replayed_session(base):
    sid = EXPECTED["session_id"]
    row = session_row(base, sid)
    assert (row["status"], row["model"], row["task"]) == (EXPECTED["status"], EXPECTED["model_name"], EXPECTED["task"])
    assert row["tool_calls"] == EXPECTED["total_tool_calls"]
    assert row["total_tokens"] == EXPECTED["total_input_tokens"] + EXPECTED["total_output_tokens"]
    assert row["stop_reason"] == EXPECTED["stop_reason"]
    # One event per document played: nothing was posted twice.
    assert row["pipeline"]["event_count"] == EXPECTED["event_count"]

    status, analysis = get_json(base, f"/api/v1/sessions/{sid}/analysis")
    assert status == 200 and "error" not in analysis, analysis
    summary = analysis["session_summary"]
    assert (summary["total_events"], summary["user_prompts"], summary["subagents_spawned"]) == (
        EXPECTED["event_count"], EXPECTED["user_prompt_count"], EXPECTED["subagent_count"])
    tools = analysis["tool_summary"]
    assert (tools["total_calls"], tools["total_errors"], tools["total_duration_ms"]) == (
        EXPECTED["total_tool_calls"], sum(EXPECTED["tool_errors"].values()), EXPECTED["total_duration_ms"])
    assert {row["tool"]: (row["calls"], row["errors"]) for row in tools["by_tool"]} == {
        tool: (calls, EXPECTED["tool_errors"].get(tool, 0)) for tool, calls in EXPECTED["tool_counts"].items()}
    context = analysis["context_analysis"]
    assert context["pressure_readings"] == len(EXPECTED["context_pressure_history"])
    assert context["pressure_history"] == [int(r * 100) for r in EXPECTED["context_pressure_history"]]
    assert context["max_pressure_pct"] == pytest.approx(91.0)
    assert [row["text"] for row in analysis["prompt_history"]] == EXPECTED["prompt_history"]
    assert analysis["model_family"] == EXPECTED["model_family"]
    assert analysis["status"] == EXPECTED["status"]
    failed = [row for row in analysis["tool_instances"] if row["is_error"]]
    assert [row["tool"] for row in failed] == ["Bash"]


def check_loaded_session(base):
    """What a session file brings back (the tool maps, the pressure readings
    and the duration are not kept in the file)."""
    sid = EXPECTED["session_id"]
    row = session_row(base, sid)
    assert (row["status"], row["model"], row["task"]) == (EXPECTED["status"], EXPECTED["model_name"], EXPECTED["task"])
    assert row["total_tokens"] == EXPECTED["total_input_tokens"] + EXPECTED["total_output_tokens"]
    assert row["stop_reason"] == EXPECTED["stop_reason"]
    assert row["pipeline"]["event_count"] == EXPECTED["event_count"]
    status, analysis = get_json(base, f"/api/v1/sessions/{sid}/analysis")
    assert status == 200 and "error" not in analysis, analysis
    summary = analysis["session_summary"]
    assert (summary["total_events"], summary["user_prompts"], summary["subagents_spawned"]) == (
        EXPECTED["event_count"], EXPECTED["user_prompt_count"], EXPECTED["subagent_count"])
    assert [row["text"] for row in analysis["prompt_history"]] == EXPECTED["prompt_history"]

def check_agent_session(base, session_id, hooks_run):
    row = session_row(base, session_id)
    assert row["status"] == "completed"
    assert row["pipeline"]["event_count"] == hooks_run
    status, analysis = get_json(base, f"/api/v1/sessions/{session_id}/analysis")
    assert status == 200 and "error" not in analysis, analysis
    calls = [(row["tool"], row["is_error"]) for row in analysis["tool_instances"]]
    assert calls == [("Read", False), ("Grep", False), ("Edit", False), ("Write", False), ("Bash", False),
                     ("Bash", True)], calls
    assert [row["text"] for row in analysis["prompt_history"]] == [agent_session.FIRST_PROMPT,
                                                                    agent_session.SECOND_PROMPT]
    assert analysis["session_summary"]["total_events"] == hooks_run


def check_dashboard(tmp_path, base, claude_sessions):
    """Chromium on the dashboard: the Monitor, the Sessions row, every analysis
    tab and the downloaded report of the replayed session. Returns why it did
    not run, or None."""
    try:
        from browser_helpers import browser_available, click, content_text, screenshot, show, start_chromium, wait_until
    except ImportError:
        return "the browser helpers are not in this build"
    if not browser_available():
        return "Debian's chromium and chromium-driver are not installed"
    sid = EXPECTED["session_id"]
    _, data = get_json(base, f"/api/v1/sessions/{sid}/analysis")
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    driver = start_chromium(tmp_path / "chromium-profile", downloads)
    try:
        driver.get(base + "/")
        wait_until(lambda: "total sessions" in content_text(driver), message="the Monitor")
        assert f"● Claude Code ({claude_sessions})" in content_text(driver)
        screenshot(driver, "e2e-monitor")

        show(driver, "sessions")
        rows = wait_until(lambda: driver.find_elements("css selector", "#content tbody tr"), message="the rows")
        cells = next(row.find_elements("tag name", "td") for row in rows
                     if row.find_elements("tag name", "td")[0].text == sid[:12])
        assert cells[1].text == EXPECTED["task"][:30].strip()
        assert cells[3].find_element("css selector", ".badge").get_attribute("class") == "badge badge-completed"
        assert cells[4].text.endswith("%")  # the health score
        assert cells[6].text == EXPECTED["model_name"][:15]
        screenshot(driver, "e2e-sessions")

        driver.execute_script("showAnalysis(arguments[0])", sid)
        wait_until(lambda: "Health Score" in content_text(driver), message="the Overview")
        assert EXPECTED["task"] in content_text(driver)
        screenshot(driver, "e2e-analysis-overview")
        tabs = {
            "timeline": [f"{len(data['event_log'])} events captured", "Subagent: "],
            "toolsprompts": [f"{len(data['tool_instances'])} tool calls · {len(data['prompt_instances'])} prompts",
                             *EXPECTED["prompt_history"], "Exit code 1"],
            "detections": [f"{data['detector_report']['total_detections']} detections"],
            "hooks": [f"{len(data['hook_trace'])} hook types detected · 1 context readings", "91%",
                      *[row["hook"] for row in data["hook_trace"]]],
        }
        for tab, texts in tabs.items():
            click(driver, driver.find_element("css selector", f"button[data-tab='{tab}']"))
            wait_until(lambda: texts[0] in content_text(driver), message=tab)
            shown = content_text(driver)
            assert all(text in shown for text in texts), (tab, [t for t in texts if t not in shown])
            screenshot(driver, f"e2e-analysis-{tab}")

        click(driver, driver.find_element("css selector", "button[data-action='report']"))
        saved = downloads / f"morva-report-{sid[:8]}.md"
        wait_until(lambda: saved.exists() and saved.stat().st_size > 0, message="the report download")
        report = saved.read_text(encoding="utf-8")
        assert report == driver.execute_script("return buildReport(arguments[0])", data)
        assert EXPECTED["prompt_history"][0] in report
    finally:
        driver.quit()
    return None


def test_a_coding_session_from_hooks_to_saved_session_and_back(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    server = MakeServe(home, port)
    try:
        assert server.port == port
        missing = [what for what, present in [
            ("the hook installer", (home / ".claude" / "settings.json").exists()),
            ("the ingest route", get_json(server.base, "/api/v1/ingest/event")[0] != 404),
            ("the session routes", get_json(server.base, "/api/v1/sessions")[0] != 404)] if not present]
        if missing:
            pytest.skip(f"this build lacks {', '.join(missing)}")
        assert_hooks_name_port(home, port)

        # Driver 2: the fixture's documents through the installed commands.
        replay(home, FIXTURE_LINES)
        sid = EXPECTED["session_id"]
        assert hook_log(home) == [f"OK {json.loads(line)['hook_event_name']} session={sid}"
                                  for line in FIXTURE_LINES]

        # Driver 1: the real agent, its hooks as installed.
        program = agent_session.claude_program()
        agent_id, agent_hooks = None, []
        if program is not None:
            work = tmp_path / "work"
            work.mkdir()
            agent_id, _, model = agent_session.play_session(program, home, work, extra_runs=["/compact"])
            assert len(model.main_loop_requests()) >= 8
            agent_hooks = [line for line in hook_log(home)[len(FIXTURE_LINES):]]
            assert agent_hooks, "the agent ran no hook"
            fired = collections.Counter(re.fullmatch(rf"OK (\w+) session={re.escape(agent_id)}", line).group(1)
                                        for line in agent_hooks)
            print("hooks the real agent fired:", dict(fired))
            for hook in ("SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
                         "Stop", "SessionEnd", "PreCompact", "PostCompact"):
                assert fired[hook] > 0, (hook, fired)

        check_replayed_session(server.base)
        if agent_id is not None:
            check_agent_session(server.base, agent_id, len(agent_hooks))
        not_shown = check_dashboard(tmp_path, server.base, 1 + (agent_id is not None))
        if not_shown:
            print("the dashboard was not checked:", not_shown)
        server.ctrl_c()
        sessions = 1 + (agent_id is not None)
        assert len(list((home / ".morva" / "sessions").glob("*.json"))) == sessions
        settings = (home / ".claude" / "settings.json").read_bytes()

        # A second start on the same home: the sessions come back, the agent's
        # settings stay byte for byte.
        server = MakeServe(home, port)
        assert server.port == port
        assert f"Loaded {sessions} historical sessions" in server.lines
        assert (home / ".claude" / "settings.json").read_bytes() == settings
        check_loaded_session(server.base)
        server.ctrl_c()

        # A third start while the test holds that port: the next port, the
        # commands rewritten to it, and the next document goes there.
        with socket.socket() as held:
            # Past connections leave the port in TIME_WAIT; a listener still
            # shuts the server out of it.
            held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            held.bind(("127.0.0.1", port))
            held.listen(8)
            server = MakeServe(home, port)
            assert server.port != port
            assert f"Port {port} is in use, trying port {port + 1}..." in server.lines
            assert_hooks_name_port(home, server.port)
            notification = next(line for line in FIXTURE_LINES
                                 if json.loads(line)["hook_event_name"] == "Notification")
            replay(home, [notification])
            assert hook_log(home)[-1] == f"OK Notification session={sid}"
            assert session_row(server.base, sid)["pipeline"]["event_count"] == EXPECTED["event_count"] + 1
            readable, _, _ = select.select([held], [], [], 0)
            assert not readable, "a hook connected to the old port"
        server.ctrl_c()
    finally:
        server.kill()
