"""A supervision server in a Python process of its own, for route tests over a
real socket: HOME is a fresh folder given by the test, USERPROFILE is removed,
the port is chosen by the system, and requests go through http.client so that
nothing normalises a path."""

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

WAIT = 30  # seconds any one step may take before the test fails

JSON = "application/json"


def serve_script(runs=1):
    """Serves `runs` times in one process, one after the other."""
    lines = ["import _morva_sdk as m"]
    for run in range(runs):
        lines += [f"print('run {run}', flush=True)", "m.serve(0)"]
    lines.append("print('done', flush=True)")
    return "\n".join(lines) + "\n"


class LiveServer:
    def __init__(self, home, runs=1):
        environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
        environment.pop("USERPROFILE", None)
        self.home = home
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", serve_script(runs)], cwd=home, env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.errors = []
        self._arrived = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.errors.append(self.process.stderr.read()), daemon=True).start()
        self.port = None

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            self._arrived.put(raw.decode(errors="replace").rstrip("\n"))
        self._arrived.put(None)

    def wait_for(self, pattern):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self._arrived.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"no line {pattern!r} in {self.lines!r}")
            self.lines.append(line)
            found = re.fullmatch(pattern, line)
            if found:
                return found

    def wait_until_serving(self):
        """Waits for the banner of the next run and its first log line."""
        self.port = int(self.wait_for(r"  http://127\.0\.0\.1:(\d+)").group(1))
        self.wait_for(r".*Morva server started on .*")
        return self.port

    def ctrl_c(self):
        self.process.send_signal(signal.SIGINT)

    def finish(self):
        code = self.process.wait(timeout=WAIT)
        while True:
            try:
                line = self._arrived.get(timeout=WAIT)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def output(self):
        """Everything the process wrote so far (console and log lines)."""
        errors = b"".join(e for e in self.errors if e).decode(errors="replace")
        return "\n".join(self.lines) + "\n" + errors

    # ---- requests --------------------------------------------------------------

    def call(self, method, path, body=None, content_type=JSON):
        """Sends one request; `body` is text, bytes or None (no body). Answers
        (status, body text)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            headers = {} if content_type is None else {"Content-Type": content_type}
            data = body.encode() if isinstance(body, str) else body
            connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.read().decode()
        finally:
            connection.close()

    def text(self, method, path, body=None, content_type=JSON):
        """The body text of an answer that must be 200 JSON."""
        status, text = self.call(method, path, body, content_type)
        assert status == 200, (method, path, status, text)
        return text

    def json(self, method, path, body=None, content_type=JSON):
        return json.loads(self.text(method, path, body, content_type))


def compact(value):
    """The server's compact form of a JSON value: keys in byte order, no blanks,
    non-ASCII written as is."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
