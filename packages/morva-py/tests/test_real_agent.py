"""The real coding agent accepts what the installer writes: its command-line
program (shipped inside the `claude-agent-sdk` wheel, requirements-e2e.txt)
runs one task offline against a stand-in of the model API, with the hooks the
server installed in a fresh home folder, and every hook run reaches the server.

Runs when the program is found: the `claude_agent_sdk` package in this
environment (`make e2e`), or MORVA_CLAUDE_CLI naming the program."""

import importlib.util
import json
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from live_routes import route_present



def load_agent_session():
    """The agent driver beside the server tests: it finds the agent's program
    and loads the model stand-in for this test as for the end-to-end run."""
    path = Path(__file__).resolve().parents[2] / "morva-server" / "tests" / "agent_session.py"
    spec = importlib.util.spec_from_file_location("agent_session", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


agent_session = load_agent_session()
CLAUDE = agent_session.claude_program()
pytestmark = pytest.mark.skipif(CLAUDE is None, reason="the agent's program is not installed (make e2e)")


def get_json(base, path):
    try:
        with urllib.request.urlopen(base + path, timeout=30) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, None


def test_the_agent_runs_our_hooks_and_the_server_gets_each_event_once(live_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    server = live_server(home)
    assert (home / ".claude" / "settings.json").exists()

    stand_in_module = agent_session.load_stand_in()
    written = work / "notes.txt"
    model = stand_in_module.StandInModelApi([
        stand_in_module.tool_use("Bash", {"command": "echo checked", "description": "Check the shell"}),
        stand_in_module.tool_use("Write", {"file_path": str(written), "content": "from the agent\n"}),
        stand_in_module.text("All done."),
    ]).start()
    try:
        environment = {
            "HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "ANTHROPIC_BASE_URL": model.base_url, "ANTHROPIC_API_KEY": "stand-in-key",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_AUTOUPDATER": "1",
            "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1", "NO_COLOR": "1",
        }
        run = subprocess.run(
            [CLAUDE, "-p", "Check the shell, then write notes.txt", "--output-format", "json",
             "--allowedTools", "Bash Read Write Edit"],
            cwd=work, env=environment, capture_output=True, timeout=180, stdin=subprocess.DEVNULL)
    finally:
        model.stop()
    assert run.returncode == 0, (run.stdout, run.stderr)
    result = json.loads(run.stdout)
    session_id = result["session_id"]
    assert written.read_text() == "from the agent\n"
    assert len(model.main_loop_requests()) == 3

    log = [line.split("] ", 1)[1] for line in (home / ".morva" / "hook.log").read_text().splitlines()]
    hooks = [re.match(r"(?:OK|HTTP \d+) (\w+)", line).group(1) for line in log]
    for hook in ("UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"):
        assert hook in hooks, log
    assert hooks.count("PreToolUse") == 2 and hooks.count("PostToolUse") == 2, log
    assert hooks.count("UserPromptSubmit") == 1 and hooks.count("Stop") == 1, log

    if not route_present(server.base, "POST", "/api/v1/ingest/event"):
        # No ingest route in this build: each hook run still reached the
        # server's port once (its JSON 404 is logged), with the agent's id.
        assert all(line.startswith("HTTP 404 ") for line in log), log
        pytest.skip("the ingest route is not in this build: the stored session is not checked")
    assert all(line.startswith("OK ") and line.endswith(f"session={session_id}") for line in log), log
    status, listed = get_json(server.base, "/api/v1/sessions")
    if status == 404:
        pytest.skip("the session list is not in this build: the stored session is not checked")
    assert status == 200
    assert session_id in {row["id"] for row in listed["sessions"]}
    status, analysis = get_json(server.base, f"/api/v1/sessions/{session_id}/analysis")
    if status == 200 and analysis and "error" not in analysis:
        tools = [row.get("tool") for row in analysis.get("tool_instances", [])]
        assert sorted(tools) == ["Bash", "Write"], analysis.get("tool_instances")
        prompts = [row.get("text") for row in analysis.get("prompt_history", [])]
        assert prompts == ["Check the shell, then write notes.txt"], prompts
        assert analysis.get("status") == "completed"
