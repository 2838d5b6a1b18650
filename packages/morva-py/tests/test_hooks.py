"""The agent hooks as `serve` installs them: home folders whose names hold
blanks, quotes and shell syntax still give working commands, run the way the
agent runs them (`sh -c` with the hook document on standard input), and no
part of a home folder's name runs as shell code; agent settings that are no
regular file never hold up the start."""

import json
import os
import shutil
import stat
import subprocess
import threading
import urllib.request

import pytest

from live_routes import route_present

EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure", "SessionEnd",
          "Stop", "PreCompact", "PostCompact", "SubagentStart", "SubagentStop", "Notification"]

# Seconds a start may take before a blocked one is released: well inside the
# live server's wait for its banner, so a hang fails here and not there.
RELEASE_AFTER = 15

HOME_NAMES = ["with blank", "o'neil", "$(touch pwned)", "a;touch pwned;b", "`touch pwned`"]

needs_node = pytest.mark.skipif(shutil.which("node") is None, reason="needs node on PATH")


@needs_node
@pytest.mark.parametrize("name", HOME_NAMES)
def test_installed_commands_reach_the_server_from_any_home(live_server, tmp_path, name):
    home = tmp_path / name
    home.mkdir()
    server = live_server(home)
    settings = json.loads((home / ".claude" / "settings.json").read_text())
    assert (home / ".morva" / "port").read_text() == str(server.port)
    assert sorted(settings["hooks"]) == sorted(EVENTS)
    commands = [entry["command"] for event in EVENTS for group in settings["hooks"][event]
                for entry in group["hooks"]]
    assert len(commands) == len(EVENTS)
    assert all(command.endswith(f"--port {server.port}") for command in commands)

    stored = route_present(server.base, "POST", "/api/v1/ingest/event")
    for n, event in enumerate(["SessionStart", "Stop"]):
        command = settings["hooks"][event][0]["hooks"][0]["command"]
        document = {"hook_event_name": event, "session_id": f"hooks-{n}", "cwd": str(tmp_path)}
        run = subprocess.run(["sh", "-c", command], input=json.dumps(document).encode(), cwd=tmp_path,
                             env={"HOME": str(home), "PATH": "/usr/local/bin:/usr/bin:/bin"},
                             capture_output=True, timeout=60)
        assert run.returncode == 0, run.stderr
    log = (home / ".morva" / "hook.log").read_text().splitlines()
    assert len(log) == 2, log
    # Without the ingest route the server's JSON 404 still shows the post
    # arrived at the bound port.
    prefix = "OK" if stored else "HTTP 404"
    messages = [line.split("] ", 1)[1] for line in log]
    assert messages[0].startswith(f"{prefix} SessionStart"), messages
    assert messages[1].startswith(f"{prefix} Stop"), messages
    if stored and route_present(server.base, "GET", "/api/v1/sessions"):
        with urllib.request.urlopen(server.base + "/api/v1/sessions", timeout=30) as answer:
            ids = {row["id"] for row in json.loads(answer.read())["sessions"]}
        assert {"hooks-0", "hooks-1"} <= ids
    assert not list(tmp_path.rglob("pwned")), "a home folder's name ran as shell code"


def test_a_fifo_for_the_settings_neither_holds_up_the_start_nor_is_touched(live_server, tmp_path):
    home = tmp_path / "home"
    (home / ".claude").mkdir(parents=True)
    fifo = home / ".claude" / "settings.json"
    os.mkfifo(fifo)
    released = threading.Event()

    def release():
        # A start blocked opening the FIFO goes on (and the test fails below)
        # instead of hanging past the test.
        released.set()
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    watchdog = threading.Timer(RELEASE_AFTER, release)
    watchdog.start()
    try:
        server = live_server(home)
    finally:
        watchdog.cancel()
    assert not released.is_set(), "the start waited on the FIFO"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert server.stop() == 0, server.output()
    assert "not a regular file" in server.output()
    assert "Morva hooks registered" not in server.output()
