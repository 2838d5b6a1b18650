import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

WAIT = 30  # seconds any one step of a live server may take before a test fails


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter whose home folder is a new empty
    folder, and returns its completed process (stdout and stderr as text)."""

    def run(code, timeout=60):
        env = dict(os.environ, HOME=str(tmp_path))
        env.pop("USERPROFILE", None)
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=timeout)

    return run


class LiveServer:
    """`serve(0)` in a fresh interpreter whose HOME is `home` (USERPROFILE
    removed); the port is read from the banner. `stop` sends Ctrl+C."""

    def __init__(self, home, env=None):
        environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
        environment.pop("USERPROFILE", None)
        environment.update(env or {})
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

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def live_server(tmp_path):
    """Starts servers over fresh home folders; stops every one at the end."""
    started = []

    def start(home=None, env=None):
        if home is None:
            home = tmp_path / f"home{len(started)}"
            home.mkdir()
        server = LiveServer(home, env)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
