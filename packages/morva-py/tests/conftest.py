import http.client
import json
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

# Tests send SIGINT as a terminal's Ctrl+C does. A shell's background job (a
# CI runner, `nohup ... &`) starts with SIGINT ignored, and an ignored signal
# stays ignored across exec: every interpreter the tests start would then
# never see KeyboardInterrupt. With a handler here, children start with the
# default disposition instead, as they would from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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
    removed), `runs` times one after another; the port is read from the banner
    of the current run. `ctrl_c` ends the current run, `stop` the process."""

    def __init__(self, home, env=None, runs=1):
        environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
        environment.pop("USERPROFILE", None)
        environment.update(env or {})
        self.home = home
        self.runs_left = runs
        script = "import _morva_sdk as m\n" + "m.serve(0)\n" * runs
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", script], cwd=home,
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []  # every output line so far
        self.ended = False  # the whole output has been read
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.errors.append(self.process.stderr.read()), daemon=True).start()
        self.port = self.wait_for_port()

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            self.lines.put(raw.decode(errors="replace"))
        self.lines.put(None)

    def wait_for_port(self):
        """Reads output up to the next banner's address and returns its port."""
        deadline = time.monotonic() + WAIT
        while True:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                self.ended = True
                pytest.fail(f"the server ended before its banner: {self.output()!r}")
            self.seen.append(line)
            found = re.fullmatch(r"  http://127\.0\.0\.1:(\d+)\n", line)
            if found:
                self.port = int(found.group(1))
                return self.port

    def output(self):
        """What the process wrote to its console and log so far."""
        return "".join(self.seen) + b"".join(e for e in self.errors if e).decode(errors="replace")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def ctrl_c(self):
        """Ends the current run; the next one, if any, starts serving."""
        self.process.send_signal(signal.SIGINT)
        self.runs_left -= 1

    def stop(self):
        """Ends the process (Ctrl+C in its last run, else a kill), reads the
        rest of its output and returns its exit code."""
        if self.process.poll() is None:
            if self.runs_left == 1:
                self.ctrl_c()
            elif self.runs_left > 1:
                self.process.kill()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        while not self.ended:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                self.ended = True
            else:
                self.seen.append(line)
        return self.process.returncode

    def call(self, method, path, body=None, content_type="application/json"):
        """One request through http.client, which sends the path as given;
        `body` is text, bytes or None (no body). Answers (status, body text)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            headers = {} if content_type is None else {"Content-Type": content_type}
            data = body.encode() if isinstance(body, str) else body
            connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.read().decode()
        finally:
            connection.close()

    def text(self, method, path, body=None, content_type="application/json"):
        """The body text of an answer that must be status 200."""
        status, text = self.call(method, path, body, content_type)
        assert status == 200, (method, path[:80], status, text[:200])
        return text

    def json(self, method, path, body=None, content_type="application/json"):
        return json.loads(self.text(method, path, body, content_type))


@pytest.fixture
def live_server(tmp_path):
    """Starts servers over fresh home folders; stops every one at the end."""
    started = []

    def start(home=None, env=None, runs=1):
        if home is None:
            home = tmp_path / f"home{len(started)}"
            home.mkdir()
        server = LiveServer(home, env, runs)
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
