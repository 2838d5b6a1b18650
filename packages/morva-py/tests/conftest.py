import os
import subprocess
import sys

import pytest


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
    """`serve(0)` in a Python process of its own, with HOME at `home` and
    USERPROFILE removed; `port` is the bound port, read from the banner."""

    def __init__(self, home, env=None):
        import re
        import threading
        environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
        environment.pop("USERPROFILE", None)
        environment.update(env or {})
        self.home = home
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", "import _morva_sdk as m; m.serve(0)"], cwd=home, env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        found = threading.Event()
        self.port = None

        def read():
            for raw in iter(self.process.stdout.readline, b""):
                line = raw.decode(errors="replace").rstrip("\n")
                self.lines.append(line)
                match = re.fullmatch(r"  http://127\.0\.0\.1:(\d+)", line)
                if match and self.port is None:
                    self.port = int(match.group(1))
                    found.set()
            found.set()

        threading.Thread(target=read, daemon=True).start()
        if not found.wait(60) or self.port is None:
            self.stop()
            pytest.fail(f"the server printed no banner: {self.lines!r}")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def live_server(tmp_path):
    """Starts servers on fresh home folders (under tmp_path unless given);
    kills them at the end of the test."""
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


@pytest.fixture(scope="module")
def module_server(tmp_path_factory):
    """One server on a fresh home for a whole test file that only reads."""
    server = LiveServer(tmp_path_factory.mktemp("home"))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def start_module_server(tmp_path_factory):
    """Starts servers for a whole test file; `prepare(home)` runs before the
    start (to leave session files, for example)."""
    started = []

    def start(prepare=None):
        home = tmp_path_factory.mktemp("home")
        if prepare:
            prepare(home)
        server = LiveServer(home)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


# Test files import shared helpers (browser_helpers) from this folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
