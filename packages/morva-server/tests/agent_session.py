"""The real coding agent's command-line program on a scripted coding session,
offline: the model API stand-in (model_api_stand_in.py) answers every turn.

Used by the end-to-end test (the agent's hooks then reach the server through
the installed commands) and, run as a script, to record the hook documents the
agent really writes:

    build/venv/bin/python packages/morva-server/tests/agent_session.py OUT.jsonl

writes a settings.json of its own into a fresh home folder whose hook command
for every known event appends the document from standard input to OUT.jsonl,
plays the session and prints the hook names in the order they fired.
"""

import importlib.util
import json
import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The hook events a settings file may name. An event the agent never fires
# offline simply records nothing.
KNOWN_HOOK_EVENTS = [
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
    "SessionEnd", "Stop", "PreCompact", "PostCompact", "SubagentStart", "SubagentStop",
    "Notification",
]

# The two prompts of the session; the first carries a non-ASCII word.
FIRST_PROMPT = "Fix the naïve rounding in calc.py and run the tests"
SECOND_PROMPT = "Now add a short note about the fix"


def claude_program():
    """The agent's program: MORVA_CLAUDE_CLI, else the one the claude-agent-sdk
    wheel bundles (requirements-e2e.txt); None when neither is there."""
    named = os.environ.get("MORVA_CLAUDE_CLI")
    if named:
        return named
    spec = importlib.util.find_spec("claude_agent_sdk")
    if spec is None or not spec.submodule_search_locations:
        return None
    program = Path(next(iter(spec.submodule_search_locations))) / "_bundled" / "claude"
    return str(program) if program.exists() else None


def load_stand_in():
    spec = importlib.util.spec_from_file_location("model_api_stand_in", HERE / "model_api_stand_in.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def prepare_project(work):
    """A small project for the scripted session to work on."""
    (work / "calc.py").write_text("def half(x):\n    return round(x / 2)\n")
    (work / "test_calc.py").write_text("from calc import half\n\nassert half(3) == 1.5\n")


def scripted_turns(stand_in, work):
    """The model's answers, one per main-loop request, in order: Read, Grep,
    Edit, Write, a passing and a failing Bash command, the final text of the
    first prompt; the second prompt (same session) gets that final text too."""
    return [
        stand_in.tool_use("Read", {"file_path": str(work / "calc.py")}),
        stand_in.tool_use("Grep", {"pattern": "round", "path": str(work)}),
        stand_in.tool_use("Edit", {"file_path": str(work / "calc.py"),
                                   "old_string": "return round(x / 2)", "new_string": "return x / 2"}),
        stand_in.tool_use("Write", {"file_path": str(work / "NOTES.md"),
                                    "content": "half() no longer rounds.\n"}),
        stand_in.tool_use("Bash", {"command": "ls", "description": "List the project"}),
        stand_in.tool_use("Bash", {"command": "python3 test_calc.py && false",
                                   "description": "Run the tests"}),
        stand_in.text("Fixed: half() returns the exact half."),
    ]


def agent_environment(home, base_url):
    """HOME a fresh folder, USERPROFILE absent, the model API the stand-in,
    nothing that talks to the network."""
    return {
        "HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "ANTHROPIC_BASE_URL": base_url, "ANTHROPIC_API_KEY": "stand-in-key",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_AUTOUPDATER": "1",
        "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1", "NO_COLOR": "1",
    }


def run_agent(program, work, env, prompt, resume=None, timeout=180):
    """One `claude -p` run; returns its parsed JSON result."""
    command = [program, "-p", prompt, "--output-format", "json", "--allowedTools", "Bash Read Write Edit Grep"]
    if resume:
        command += ["--resume", resume]
    run = subprocess.run(command, cwd=work, env=env, capture_output=True, timeout=timeout,
                         stdin=subprocess.DEVNULL)
    if run.returncode != 0:
        raise RuntimeError(f"the agent failed ({run.returncode}): {run.stdout!r} {run.stderr!r}")
    return json.loads(run.stdout)


def play_session(program, home, work, extra_runs=()):
    """The whole scripted session: the first prompt, then the second one on
    the same session (--resume), then each of `extra_runs` (more prompts on
    that session, such as "/compact"). Returns (session id, stand-in requests)."""
    stand_in = load_stand_in()
    prepare_project(work)
    model = stand_in.StandInModelApi(scripted_turns(stand_in, work)).start()
    try:
        env = agent_environment(home, model.base_url)
        first = run_agent(program, work, env, FIRST_PROMPT)
        session_id = first["session_id"]
        second = run_agent(program, work, env, SECOND_PROMPT, resume=session_id)
        for prompt in extra_runs:
            run_agent(program, work, env, prompt, resume=session_id)
        return session_id, second, model
    finally:
        model.stop()


def recording_settings(home, out):
    """A settings file whose only hook, for every known event, appends the
    document from standard input (one line) to `out`."""
    recorder = (f"{shlex.quote(sys.executable)} -c "
                + shlex.quote("import sys; d = sys.stdin.read().strip(); "
                              f"open({str(out)!r}, 'a').write(d.replace(chr(10), ' ') + chr(10))"))
    hooks = {event: [{"matcher": "", "hooks": [{"type": "command", "command": recorder}]}]
             for event in KNOWN_HOOK_EVENTS}
    (home / ".claude").mkdir(parents=True, exist_ok=True)
    (home / ".claude" / "settings.json").write_text(json.dumps({"hooks": hooks}, indent=2))


def main():
    out = Path(sys.argv[1]).resolve()
    extra = sys.argv[2:]
    program = claude_program()
    if program is None:
        sys.exit("the agent's program is not installed (pip install -r requirements-e2e.txt)")
    with tempfile.TemporaryDirectory() as scratch:
        home, work = Path(scratch) / "home", Path(scratch) / "work"
        home.mkdir()
        work.mkdir()
        recording_settings(home, out)
        session_id, result, model = play_session(program, home, work, extra)
        print(f"session {session_id}: {len(model.main_loop_requests())} main-loop model turns")
    for line in out.read_text().splitlines():
        document = json.loads(line)
        print(document.get("hook_event_name"), document.get("tool_name", ""))


if __name__ == "__main__":
    main()
