"""Driver of bench/memory_bound.sh (standard library only).

    memory_bound.py PYTHON [MIB [SESSIONS [SAVED]]]

Starts `_morva_sdk.serve(0)` under PYTHON in a fresh home and reads its
resident set (VmRSS) at each step:
  1. idle, once it answers;
  2. after posting MIB (default 256) MiB of events whose `tool_input` is
     `[[],[],...]` (about 1.9 MB each, the shape that costs the most memory
     per byte of text) over SESSIONS (default 32) sessions, four clients at
     once; the peak while posting is sampled too;
  3. after deleting those sessions, once the resident set has settled;
  3b. the same MIB posted through /api/v1/ingest/batch as batches of four
     elements of 450 kB string texts (prompts and notifications, whose texts
     outputs and signal maps copy several times), and again as single
     UserPromptSubmit events of 1.9 MB prompts: each after posting (with its
     peak) and after deleting its sessions;
  4. after posting SAVED (default 60) sessions of one 2 MB event each (a 2 MB
     string), then during the shutdown save that Ctrl+C starts: the peak
     above the figure before it.
Then, each in a server of its own started afresh, the peak above idle of:
  5. 16 connections posting those nested-array events for 20 s;
  6. 8 connections posting them, with a Ctrl+C (SIGINT) after 5 s while they
     go on posting: the peak and the time from the signal to the exit;
  7. 100 of them into one session that one event-stream (SSE) client reads;
  7b. 4 connections posting them for 15 s into one session that 400
     live-stream clients follow without reading;
  8. 500 sessions of 1,000 notifications of 1,000 bytes (by batch);
  9. 60 HTTP/2 connections of 100 streams, each sending half of a 2 MiB body
     and no more (frames written by hand, standard library only);
in flight, each also in a server of its own (the peak is the figure):
  9b. 64 and 128 connections posting the nested-array events, 32 posting
     arrays of empty objects and 32 posting 250-deep nesting, 15 s each;
  9c. 2,000 HTTP/1.1 connections of 13,000-field heads announcing a body
     never sent, and 100 HTTP/2 connections of 100 streams of 1,900-field
     header lists;
and what stays per session: 10. the resident set per session of 200,000
sessions of one small event each; 11. of 300 typical sessions (about 500
events posted one by one as the hook does: a model, a 2 kB task, 240 calls
of 8 tools, notifications, a few pressure readings) and of 100 worst ones
(by batch: a 64 KiB task, a 256-byte model name, 1,000 distinct 256-byte
tool names in both tool maps, 10,000 pressure readings, a 4 KiB stop
reason), each with its kept events and outputs, and again once 900 MB
posted to other sessions (deleted after) pushed those out of the
kept-memory budgets: what the session itself keeps (the allocator may keep
some of what was freed, so this is an upper bound).

Watched sessions, each in a server of its own: 8 connections posting those
nested-array events in turn into 50 and into 100 sessions, each followed by
one live-stream client (SSE and WebSocket in turn) that reads everything or
nothing: the peak above idle, and what is still held once the clients left
beside what was held before they came (after a warm-up of posting alone);
targets under 1.5 GiB and within 100 MiB. Names watched-50-idle,
watched-50-reading, watched-100-idle, watched-100-reading, or
watched-sessions for all four.

A server whose resident set passes MORVA_BENCH_KILL_MIB (default 4096) MiB
is killed by its PID and its scenario reported "killed" (with the time it
took) instead of hanging the run. MORVA_BENCH_ONLY (comma-separated names:
bound, flood, sigint, watched, subscribers, notifications, h2, sessions, per-session,
posters-64, posters-128, posters-objects, posters-deep, heads-h1, heads-h2,
or in-flight for those six; audit-1, audit-2, replay, analysis-4,
audit-realistic, subscribers-1000, list-unread, or readers for those seven,
described in bench/memory_readers.py) runs only those scenarios.

Prints each figure and checks the targets: under 1.5 GiB above idle after
each posting (and at its peak), back within 256 MiB of idle after the deletes,
under 64 MiB added by the save, and under 1.5 GiB above idle for scenarios
5 to 9; 10 and 11 are figures that docs/limits.md states.
"""

import http.client
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

WAIT = 300  # seconds any one step may take
MIB = 1024 * 1024
GIB = 1024 * MIB
EVENT_BYTES = int(1.9e6)
# Past this resident set a bench server is killed: the machine is shared, and
# a run must report an unbounded scenario rather than hang or swap.
KILL_BYTES = int(os.environ.get("MORVA_BENCH_KILL_MIB", "4096")) * MIB
TARGET = 1536 * MIB  # above idle, for every scenario but the per-session ones
# Clients following one session without reading: each stream sends the
# event's one shared text, so their number adds next to nothing.
SUBSCRIBERS = 400


def rss(pid):
    """The resident set of `pid` in bytes, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class PeakSampler:
    """Samples a resident set every few milliseconds while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            self.peak = max(self.peak, rss(self.pid))
            time.sleep(0.002)

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.peak


def settled(pid, seconds=3.0):
    """The resident set once it has not moved by more than 1 MiB for `seconds`
    (freed memory goes back to the system on a timer), within WAIT."""
    deadline = time.monotonic() + WAIT
    last = rss(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = rss(pid)
        if abs(now - last) > MIB:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return now
    return last


def request(base, method, path, body=None):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=WAIT) as answer:
        answer.read()
        return answer.status


def envelope(session, tool_input_text):
    head = json.dumps({"sessionId": session, "hookName": "PreToolUse", "agentId": "root",
                       "agentClass": "claude-code", "toolName": "Bash"})
    return head[:-1] + ',"payload":{"tool_input":' + tool_input_text + "}}"


def batch(session, index, text):
    """Four elements alternating prompts and notifications of `text`."""
    elements = []
    for i in range(4):
        prompt = i % 2 == 0
        elements.append({"sessionId": session, "hookName": "UserPromptSubmit" if prompt else "Notification",
                         "agentId": "root",
                         "payload": {("prompt" if prompt else "message"): f"{index}-{i} {text}"}})
    return json.dumps({"agentClass": "claude-code", "events": elements})


def prompt_event(session, index, text):
    return json.dumps({"sessionId": session, "hookName": "UserPromptSubmit", "agentId": "root",
                       "agentClass": "claude-code", "payload": {"prompt": f"{index} {text}"}})


def post_all(base, bodies, clients=4, path="/api/v1/ingest/event"):
    failures = []
    lock = threading.Lock()
    queue = list(enumerate(bodies))

    def work():
        while True:
            with lock:
                if not queue:
                    return
                _, body = queue.pop()
            try:
                status = request(base, "POST", path, body)
                if status != 200:
                    failures.append(status)
            except Exception as error:  # noqa: BLE001 - counted and reported
                failures.append(str(error))

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        print(f"  {len(failures)} posts failed, first: {failures[0]}", file=sys.stderr)


class Server:
    """`_morva_sdk.serve(0)` under PYTHON in a fresh home, watched every few
    milliseconds: the peak resident set since `reset_peak`, and a kill by PID
    once it passes KILL_BYTES."""

    def __init__(self, python):
        self.home = tempfile.mkdtemp()
        env = dict(os.environ, HOME=self.home, NO_COLOR="1")
        for name in ("USERPROFILE", "CLAUDE_MODEL", "ANTHROPIC_MODEL"):
            env.pop(name, None)
        out_path = os.path.join(self.home, "out")
        self.process = subprocess.Popen([python, "-u", "-c", "import _morva_sdk; _morva_sdk.serve(0)"], env=env,
                                        stdout=open(out_path, "w"), stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.peak = 0
        self.killed_after = None  # seconds since `reset_peak` when killed
        self.began = time.monotonic()
        self.done = threading.Event()
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()
        self.port = None
        deadline = time.monotonic() + 30
        while self.port is None and time.monotonic() < deadline and self.process.poll() is None:
            for line in open(out_path):
                line = line.strip()
                if line.startswith("http://127.0.0.1:"):
                    self.port = int(line.rsplit(":", 1)[1])
            time.sleep(0.05)
        if self.port is None:
            self.close()
            sys.exit("serve() printed no banner:\n" + open(out_path).read())
        self.base = f"http://127.0.0.1:{self.port}"
        request(self.base, "GET", "/api/v1/health")
        self.idle = settled(self.pid, 1.0)
        self.reset_peak()

    def _watch(self):
        while not self.done.is_set() and self.process.poll() is None:
            now = rss(self.pid)
            self.peak = max(self.peak, now)
            if now > KILL_BYTES and self.killed_after is None:
                self.killed_after = time.monotonic() - self.began
                self.process.kill()
            time.sleep(0.002)

    def reset_peak(self):
        self.peak = rss(self.pid)
        self.began = time.monotonic()

    @property
    def killed(self):
        return self.killed_after is not None

    def gone(self):
        return self.process.poll() is not None

    def close(self):
        """Ends the server by its PID without the shutdown save, which only
        the scenarios that measure it wait for."""
        self.done.set()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.watcher.join()
        shutil.rmtree(self.home, ignore_errors=True)


def killed_text(server):
    return f"killed past {KILL_BYTES / GIB:.1f} GiB after {server.killed_after:.1f} s"


def post_many(server, bodies, clients=4, path="/api/v1/ingest/event"):
    """Posts every body (made as it is taken: a list of them could outgrow
    the server) over `clients` keep-alive connections; stops early when the
    server is gone. Returns how many were answered 200."""
    lock = threading.Lock()
    queue = iter(bodies)
    answered = [0]

    def work():
        connection = None
        while not server.gone():
            with lock:
                body = next(queue, None)
            if body is None:
                break
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
                answer = connection.getresponse()
                answer.read()
                if answer.status == 200:
                    with lock:
                        answered[0] += 1
            except (OSError, http.client.HTTPException):
                if connection is not None:
                    connection.close()
                connection = None
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answered[0]


class Posters:
    """`count` keep-alive connections, each posting its own body over and
    over (or, for a function, the body it makes for each post) until `stop`,
    or until the server is gone."""

    def __init__(self, server, bodies):
        self.server = server
        self.stopped = threading.Event()
        self.answered = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._post, args=(body,)) for body in bodies]
        for thread in self.threads:
            thread.start()

    def _post(self, body):
        connection = None
        while not self.stopped.is_set() and not self.server.gone():
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
                connection.request("POST", "/api/v1/ingest/event", body=body() if callable(body) else body,
                                   headers={"Content-Type": "application/json"})
                answer = connection.getresponse()
                answer.read()
                if answer.status == 200:
                    with self.lock:
                        self.answered += 1
            except (OSError, http.client.HTTPException):
                if connection is not None:
                    connection.close()
                connection = None
                time.sleep(0.01)  # refused while the server stops: try again shortly
        if connection is not None:
            connection.close()

    def stop(self):
        self.stopped.set()
        for thread in self.threads:
            thread.join()


def wait_while(condition, seconds):
    deadline = time.monotonic() + seconds
    while condition() and time.monotonic() < deadline:
        time.sleep(0.01)


def nested_body(session, nested):
    return envelope(session, nested).encode()


def scenario_flood(python, nested):
    """16 connections posting nested-array events for 20 s."""
    return scenario_posters(python, nested, 16, seconds=20, prefix="flood")


def scenario_sigint(python, nested):
    """8 connections posting; Ctrl+C after 5 s while they post on."""
    server = Server(python)
    try:
        posters = Posters(server, [nested_body(f"stop-{i:02d}", nested) for i in range(8)])
        wait_while(lambda: not server.gone(), 5)
        if server.gone():
            posters.stop()
            return server.peak - server.idle, killed_text(server) + " before the Ctrl+C"
        signalled = time.monotonic()
        server.process.send_signal(signal.SIGINT)
        wait_while(lambda: not server.gone(), 120)
        if not server.gone():
            server.process.kill()
        server.process.wait()
        took = time.monotonic() - signalled
        posters.stop()
        if server.killed:
            return server.peak - server.idle, (killed_text(server) + f" ({took:.1f} s after the Ctrl+C), "
                                               f"{posters.answered} events answered")
        return server.peak - server.idle, (f"exit {server.process.returncode} {took:.1f} s after the Ctrl+C, "
                                           f"{posters.answered} events answered")
    finally:
        server.close()


class SseReader:
    """One event-stream client that reads (and drops) all it is sent."""

    def __init__(self, port, session):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.sendall(f"GET /api/v1/sessions/{session}/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the event stream ended before its head")
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head.decode(errors="replace"))
        self.received = len(head)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while chunk := self.sock.recv(1 << 20):
                self.received += len(chunk)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join()


def scenario_watched(python, nested):
    """100 nested-array events into a session one SSE client reads."""
    server = Server(python)
    reader = None
    try:
        request(server.base, "POST", "/api/v1/ingest/event", envelope("watched", "{}"))
        reader = SseReader(server.port, "watched")
        server.reset_peak()
        answered = post_many(server, [nested_body("watched", nested)] * 100)
        peak = server.peak - server.idle
        if server.killed:
            return peak, killed_text(server) + f", {answered} of 100 answered"
        return peak, f"{answered} of 100 answered, the reader took {reader.received / MIB:.0f} MiB"
    finally:
        if reader is not None:
            reader.close()
        server.close()


def scenario_subscribers(python, nested, count=SUBSCRIBERS):
    """4 connections posting nested-array events for 15 s into one session
    that `count` live-stream clients (SSE and WebSocket in turn) follow
    without reading."""
    raise_descriptor_limit()
    server = Server(python)
    clients, posters = [], None
    try:
        request(server.base, "POST", "/api/v1/ingest/event", envelope("followed", "{}"))
        clients = [open_watcher(server.port, "followed", i) for i in range(count)]
        server.reset_peak()
        posters = Posters(server, [nested_body("followed", nested)] * 4)
        wait_while(lambda: not server.gone(), 15)
        posters.stop()
        peak = server.peak - server.idle
        if server.killed:
            return peak, killed_text(server) + f", {posters.answered} events answered"
        return peak, f"{posters.answered} events answered"
    finally:
        if posters is not None:
            posters.stop()
        for client in clients:
            client.sock.close()
        server.close()


def notification_batch(session, text):
    elements = [{"sessionId": session, "hookName": "Notification", "agentId": "root",
                 "payload": {"message": f"{i:06d} {text}"}} for i in range(1000)]
    return json.dumps({"agentClass": "claude-code", "events": elements}).encode()


def scenario_notifications(python):
    """500 sessions of 1,000 notifications of 1,000 bytes, one batch each."""
    server = Server(python)
    try:
        text = "n" * (1000 - 7)
        bodies = (notification_batch(f"notes-{i:03d}", text) for i in range(500))
        answered = post_many(server, bodies, path="/api/v1/ingest/batch")
        peak = server.peak - server.idle
        if server.killed:
            return peak, killed_text(server) + f", {answered} of 500 batches answered"
        return peak, f"{answered} of 500 batches answered; after: +{(settled(server.pid) - server.idle) / MIB:.0f} MiB"
    finally:
        server.close()


# ---- HTTP/2 by hand: just enough framing to half-send request bodies ----------

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_RST, H2_SETTINGS, H2_PING, H2_GOAWAY, H2_WINDOW = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
H2_FRAME_BYTES = 16384  # the default largest frame
H2_STREAMS = 100
H2_BODY = 2 * MIB


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_text(data):
    """A string literal without Huffman coding (7-bit prefix length)."""
    length, out = len(data), bytearray()
    if length < 127:
        out.append(length)
    else:
        out.append(127)
        length -= 127
        while length >= 128:
            out.append(length % 128 + 128)
            length //= 128
        out.append(length)
    return bytes(out) + data


def hpack_block(fields):
    """Each field a literal without indexing, with a literal name."""
    return b"".join(b"\x00" + hpack_text(name.encode()) + hpack_text(value.encode()) for name, value in fields)


class HalfSender(threading.Thread):
    """One HTTP/2 connection that opens H2_STREAMS POSTs announcing 2 MiB
    bodies and sends half of each as flow control allows, then holds them.
    Ends its sending when every stream has its half out, or when the server
    grants no room for a few seconds (windows kept closed)."""

    STALL = 3.0  # seconds without a frame from the server: its windows stay closed

    def __init__(self, port, index):
        super().__init__(daemon=True)
        self.port, self.index = port, index
        self.sent = 0
        self.finished = threading.Event()
        self.sock = None

    def run(self):
        try:
            self._run()
        except OSError:
            pass
        finally:
            self.finished.set()

    def _run(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.STALL)
        half = H2_BODY // 2
        streams = list(range(1, 2 * H2_STREAMS, 2))
        initial = 65535
        connection_window = 65535
        window = {stream: initial for stream in streams}
        left = {stream: half for stream in streams}
        out = bytearray(H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0))
        body = json.dumps({"sessionId": f"h2-{self.index}", "hookName": "Notification"}).encode()
        for stream in streams:
            block = hpack_block([(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{self.port}"),
                                 (":path", "/api/v1/ingest/event"), ("content-type", "application/json"),
                                 ("content-length", str(H2_BODY))])
            out += h2_frame(H2_HEADERS, 0x4, stream, block)
        self.sock.sendall(out)
        chunk = (body + b" " * H2_FRAME_BYTES)[:H2_FRAME_BYTES]
        data = b""
        while True:
            out = bytearray()
            for stream in streams:
                while left[stream] > 0 and connection_window > 0 and window[stream] > 0:
                    n = min(left[stream], connection_window, window[stream], H2_FRAME_BYTES)
                    # The body's first bytes are the JSON's start; the rest blanks.
                    out += h2_frame(H2_DATA, 0, stream, chunk[:n] if left[stream] == half else b" " * n)
                    left[stream] -= n
                    window[stream] -= n
                    connection_window -= n
                    self.sent += n
            if out:
                self.sock.sendall(out)
            if all(n == 0 for n in left.values()):
                return
            try:
                more = self.sock.recv(1 << 16)
            except socket.timeout:
                return  # no room granted: the server holds its windows closed
            if not more:
                return
            data += more
            while len(data) >= 9:
                length = int.from_bytes(data[:3], "big")
                if len(data) < 9 + length:
                    break
                kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
                payload, data = data[9:9 + length], data[9 + length:]
                if kind == H2_SETTINGS and not flags & 0x1:
                    for at in range(0, len(payload) - 5, 6):
                        if int.from_bytes(payload[at:at + 2], "big") == 0x4:
                            value = int.from_bytes(payload[at + 2:at + 6], "big")
                            for open_stream in window:
                                window[open_stream] += value - initial
                            initial = value
                    self.sock.sendall(h2_frame(H2_SETTINGS, 0x1, 0))
                elif kind == H2_WINDOW:
                    grant = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                    if stream == 0:
                        connection_window += grant
                    elif stream in window:
                        window[stream] += grant
                elif kind == H2_PING and not flags & 0x1:
                    self.sock.sendall(h2_frame(H2_PING, 0x1, 0, payload))
                elif kind in (H2_RST, H2_HEADERS) and stream in left:
                    left[stream] = 0  # refused or answered: nothing more to send on it
                elif kind == H2_GOAWAY:
                    return

    def close(self):
        if self.sock is not None:
            self.sock.close()


def scenario_h2(python):
    """60 HTTP/2 connections of 100 streams, each half-sending a 2 MiB body."""
    server = Server(python)
    senders = []
    try:
        senders = [HalfSender(server.port, i) for i in range(60)]
        for sender in senders:
            sender.start()
        for sender in senders:
            while not sender.finished.wait(0.1) and not server.gone():
                pass
        # The server holds what it took until the bodies' time limit: the
        # resident set once every sender is done is the figure.
        settled_now = rss(server.pid)
        sent = sum(sender.sent for sender in senders)
        peak = server.peak - server.idle
        if server.killed:
            return peak, killed_text(server) + f", {sent / MIB:.0f} MiB of bodies sent"
        return peak, f"{sent / MIB:.0f} of {60 * H2_STREAMS * H2_BODY // 2 // MIB} MiB of half bodies sent; " \
                     f"held: +{(settled_now - server.idle) / MIB:.0f} MiB"
    finally:
        for sender in senders:
            sender.close()
        server.close()


# ---- in flight: many posters, and heads of many fields ------------------------
# Each a server of its own; what they hold is in flight only (parsed trees and
# request heads), so the peak is the figure.

POSTER_SECONDS = 15
HEAD_FIELDS_H1 = 13_000
HEAD_CONNECTIONS_H1 = 2_000
HEAD_FIELDS_H2 = 1_900
HEAD_CONNECTIONS_H2 = 100


def raise_descriptor_limit():
    """As high as the hard limit allows, for this process and the servers it
    starts: 2,000 connections need more than the common 1,024."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def shapes_of_tool_input():
    """1.9 MB texts of the shapes that parse to the most heap per byte."""
    chain = "[" * 250 + "]" * 250
    return {
        "arrays": "[" + ",".join(["[]"] * (EVENT_BYTES // 3)) + "]",
        "objects": "[" + ",".join(["{}"] * (EVENT_BYTES // 3)) + "]",
        "250-deep": "[" + ",".join([chain] * (EVENT_BYTES // (len(chain) + 1))) + "]",
    }


def scenario_posters(python, tool_input, count, seconds=POSTER_SECONDS, prefix="poster"):
    """`count` keep-alive connections, each into a session of its own, posting
    events of `tool_input` for `seconds`."""
    server = Server(python)
    try:
        posters = Posters(server, [nested_body(f"{prefix}-{i:03d}", tool_input) for i in range(count)])
        wait_while(lambda: not server.gone(), seconds)
        posters.stop()
        peak = server.peak - server.idle
        if server.killed:
            return peak, killed_text(server) + f", {posters.answered} events answered"
        return peak, f"{posters.answered} events answered in {seconds} s"
    finally:
        server.close()


def open_connections(port, count, first_bytes, threads=8):
    """`count` sockets that each sent `first_bytes` (made per index), kept open."""
    sockets = [None] * count
    lock = threading.Lock()
    indices = iter(range(count))

    def work():
        while True:
            with lock:
                index = next(indices, None)
            if index is None:
                return
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                sock.sendall(first_bytes(index))
                sockets[index] = sock
            except OSError:
                pass

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return [sock for sock in sockets if sock is not None]


def close_all(sockets):
    for sock in sockets:
        try:
            sock.close()
        except OSError:
            pass


def answered_431(sock):
    try:
        sock.settimeout(5)
        return sock.recv(64).startswith(b"HTTP/1.1 431")
    except OSError:
        return False


def scenario_heads_h1(python):
    """2,000 HTTP/1.1 connections, each a 13,000-field head announcing a body
    it never sends."""
    raise_descriptor_limit()
    server = Server(python)
    sockets = []
    try:
        fields = b"a:b\r\n" * HEAD_FIELDS_H1
        head = (f"POST /api/v1/ingest/event HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                "Content-Type: application/json\r\nContent-Length: 1000\r\n").encode() + fields + b"\r\n"
        sockets = open_connections(server.port, HEAD_CONNECTIONS_H1, lambda _: head)
        refused = sum(1 for sock in sockets[:20] if answered_431(sock))
        wait_while(lambda: not server.gone(), 2)
        peak = server.peak - server.idle
        close_all(sockets)
        sockets = []
        after = settled(server.pid) - server.idle if not server.gone() else 0
        if server.killed:
            return peak, killed_text(server)
        return peak, (f"{HEAD_CONNECTIONS_H1} heads sent, {refused} of the first 20 answered 431; "
                      f"after closing: +{after / MIB:.0f} MiB")
    finally:
        close_all(sockets)
        server.close()


def h2_many_fields_streams(port):
    """The first bytes of one HTTP/2 connection: 100 POST heads of 1,900
    fields "a: b" each, the first indexed into the dynamic table and the rest
    one byte each (about 1.9 KB of HPACK a head), the bodies never sent."""
    out = bytearray(H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0))
    for stream in range(1, 2 * H2_STREAMS, 2):
        block = hpack_block([(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                             (":path", "/api/v1/ingest/event"), ("content-type", "application/json"),
                             ("content-length", "1000")])
        block += b"\x40" + hpack_text(b"a") + hpack_text(b"b") + b"\xbe" * (HEAD_FIELDS_H2 - 1)
        out += h2_frame(H2_HEADERS, 0x4, stream, block)
    return bytes(out)


def scenario_heads_h2(python):
    """100 HTTP/2 connections of 100 streams, each a 1,900-field header list."""
    server = Server(python)
    sockets = []
    try:
        sockets = open_connections(server.port, HEAD_CONNECTIONS_H2, lambda _: h2_many_fields_streams(server.port))
        opened = len(sockets)
        wait_while(lambda: not server.gone(), 3)
        peak = server.peak - server.idle
        resets = 0
        for sock in sockets[:1]:
            data = b""
            sock.settimeout(2)
            try:
                while chunk := sock.recv(1 << 16):
                    data += chunk
            except OSError:
                pass
            while len(data) >= 9:
                length = int.from_bytes(data[:3], "big")
                resets += data[3] == H2_RST
                data = data[9 + length:]
        close_all(sockets)
        sockets = []
        if server.killed:
            return peak, killed_text(server)
        return peak, f"{opened} connections sent their heads; the first: {resets} of {H2_STREAMS} streams reset"
    finally:
        close_all(sockets)
        server.close()


def in_flight_scenarios(python):
    """(name, title, run) of the in-flight block, in the order they run."""
    shapes = shapes_of_tool_input()
    return (
        ("posters-64", "64 connections posting nested arrays", lambda: scenario_posters(python, shapes["arrays"], 64)),
        ("posters-128", "128 connections posting nested arrays",
         lambda: scenario_posters(python, shapes["arrays"], 128)),
        ("posters-objects", "32 connections posting arrays of empty objects",
         lambda: scenario_posters(python, shapes["objects"], 32)),
        ("posters-deep", "32 connections posting 250-deep nesting",
         lambda: scenario_posters(python, shapes["250-deep"], 32)),
        ("heads-h1", "2,000 HTTP/1.1 heads of 13,000 fields", lambda: scenario_heads_h1(python)),
        ("heads-h2", "100 HTTP/2 connections of 100 1,900-field heads", lambda: scenario_heads_h2(python)),
    )


# ---- what stays per session ---------------------------------------------------

def one_event_batch(first, count):
    elements = [{"sessionId": f"one-{i:06d}", "hookName": "Notification", "agentId": "root",
                 "payload": {"message": "ready"}} for i in range(first, first + count)]
    return json.dumps({"agentClass": "claude-code", "events": elements}).encode()


def scenario_sessions(python, count=200_000):
    """`count` sessions of one small event each: the resident set per session."""
    server = Server(python)
    try:
        began = time.monotonic()
        per_batch = 10_000
        bodies = (one_event_batch(first, per_batch) for first in range(0, count, per_batch))
        answered = post_many(server, bodies, path="/api/v1/ingest/batch")
        took = time.monotonic() - began
        if server.killed:
            return None, killed_text(server)
        held = settled(server.pid) - server.idle
        return held / count, (f"{count} sessions (+{held / MIB:.0f} MiB, {answered} batches of {per_batch} "
                              f"in {took:.1f} s)")
    finally:
        server.close()


TOOLS = ["Bash", "Read", "Edit", "Write", "Grep", "Glob", "WebFetch", "Task"]


def typical_events(session):
    """About 500 events of an ordinary session, each posted alone as the
    agent's hook posts them (the task comes from its first prompt, posted
    before them)."""
    events = [{"hookName": "SessionStart", "payload": {"model": "claude-sonnet-4-5"}}]
    for call in range(240):
        tool = TOOLS[call % len(TOOLS)]
        tool_input = {"command": f"step {call} " + "c" * 180}
        events.append({"hookName": "PreToolUse", "toolName": tool, "payload": {"tool_name": tool,
                                                                               "tool_input": tool_input}})
        events.append({"hookName": "PostToolUse", "toolName": tool,
                       "payload": {"tool_name": tool, "tool_input": tool_input, "tool_response": "r" * 300,
                                   "duration_ms": 120, "usage": {"input_tokens": 900, "output_tokens": 80}}})
        if call % 24 == 0:
            events.append({"hookName": "Notification", "payload": {"message": f"note {call} " + "n" * 190}})
        if call % 48 == 0:
            events.append({"hookName": "PreCompact", "payload": {"context_ratio": 0.5 + call / 1000}})
    events.append({"hookName": "Stop", "payload": {}})
    for event in events:
        event.update(sessionId=session, agentId="root", agentClass="claude-code")
    return [json.dumps(event).encode() for event in events]


def worst_session_batches(session):
    """What fills every per-session list and map to its bound: 1,000 distinct
    256-byte tool names failing (both tool maps), 10,000 pressure readings, a
    256-byte model name and a 4 KiB stop reason."""
    events = [{"hookName": "SessionStart", "payload": {"model": "m" * 256}}]
    for i in range(1000):
        tool = f"{i:04d}" + "t" * 252
        events.append({"hookName": "PostToolUse", "toolName": tool,
                       "payload": {"tool_name": tool, "is_error": True}})
    events += [{"hookName": "PreCompact", "payload": {"context_ratio": (i % 100) / 100}} for i in range(10_000)]
    events.append({"hookName": "StopFailure", "payload": {"error": "e" * 4096}})
    for event in events:
        event.update(sessionId=session, agentId="root")
    return [json.dumps({"agentClass": "claude-code", "events": events[at:at + 5000]}).encode()
            for at in range(0, len(events), 5000)]


def prompt_body(session, size):
    return json.dumps({"sessionId": session, "hookName": "UserPromptSubmit", "agentId": "root",
                       "agentClass": "claude-code", "payload": {"prompt": "p" * size}}).encode()


def push_out_kept(server):
    """Posts 900 MB of 1.5 MB notifications to 3 other sessions of 200 each
    (each within its newest 200, so the older items of every other session
    go first), then deletes them: what is left is what the sessions keep
    outside the kept-memory budgets."""
    text = "f" * 1_500_000
    bodies = (json.dumps({"sessionId": f"filler-{i % 3}", "hookName": "Notification", "agentId": "root",
                          "agentClass": "claude-code", "payload": {"message": f"{i} {text}"}}).encode()
              for i in range(600))
    post_many(server, bodies, clients=2)
    for i in range(3):
        request(server.base, "DELETE", f"/api/v1/sessions/filler-{i}")


def scenario_per_session(python, shape, count):
    server = Server(python)
    try:
        if shape == "typical":
            post_many(server, [prompt_body(f"typical-{i:04d}", 2000) for i in range(count)])
            post_many(server, (body for i in range(count) for body in typical_events(f"typical-{i:04d}")),
                      clients=8)
        else:
            post_many(server, [prompt_body(f"worst-{i:03d}", 64 * 1024) for i in range(count)])
            post_many(server, (body for i in range(count) for body in worst_session_batches(f"worst-{i:03d}")),
                      path="/api/v1/ingest/batch")
        if server.killed:
            return None, None, killed_text(server)
        with_kept = (settled(server.pid) - server.idle) / count
        push_out_kept(server)
        if server.killed:
            return with_kept, None, killed_text(server) + " while pushing the kept items out"
        alone = (settled(server.pid) - server.idle) / count
        return with_kept, alone, f"{count} sessions"
    finally:
        server.close()


# --- Watched sessions: 8 posters into many sessions, each followed by one
# live-stream client (SSE and WebSocket in turn) that reads everything or
# nothing. The live channels must hold each event once, and only while a
# client still has to take it: the peak stays under TARGET, and once the
# clients leave the server is back within LEFT_SLACK of what it held before
# they came (measured after a warm-up of posting alone, so the sessions'
# kept events are in both figures).

WATCHED_POSTERS = 8
WATCHED_WARM_UP = 8    # seconds of posting before the clients come
WATCHED_SECONDS = 20   # seconds of posting while they follow
LEFT_SLACK = 100 * MIB


def open_watcher(port, session, index):
    """An SSE client for even `index`, a WebSocket one for odd, subscribed."""
    from stream_clients import Sse, WebSocket
    return (WebSocket if index % 2 else Sse)(port, session)


class Drainer:
    """Reads and drops whatever every given socket is sent, until `close`."""

    def __init__(self, socks):
        self.socks = socks
        self.selector = selectors.DefaultSelector()
        for sock in socks:
            self.selector.register(sock, selectors.EVENT_READ)
        self.stopped = threading.Event()
        self.received = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopped.is_set():
            for key, _ in self.selector.select(0.1):
                try:
                    data = key.fileobj.recv(1 << 20)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                self.received += len(data)

    def close(self):
        self.stopped.set()
        self.thread.join()


def rotating_bodies(nested, sessions, count):
    """For Posters: `count` connections posting the nested-array event in
    turn into every session of `sessions`."""

    def maker(first):
        turns = iter(range(first, 1 << 62, count))
        return lambda: envelope(sessions[next(turns) % len(sessions)], nested).encode()

    return [maker(i) for i in range(count)]


def scenario_watched_sessions(python, nested, count, reading):
    """Returns (peak above idle, held after the clients left minus before
    they came, note)."""
    server = Server(python)
    clients, drainer, posters = [], None, None
    try:
        sessions = [f"watched-{i:03d}" for i in range(count)]
        for session in sessions:
            request(server.base, "POST", "/api/v1/ingest/event", envelope(session, "{}"))
        posters = Posters(server, rotating_bodies(nested, sessions, WATCHED_POSTERS))
        wait_while(lambda: not server.gone(), WATCHED_WARM_UP)
        posters.stop()
        before = settled(server.pid)
        clients = [open_watcher(server.port, session, i) for i, session in enumerate(sessions)]
        if reading:
            drainer = Drainer([client.sock for client in clients])
        posters = Posters(server, rotating_bodies(nested, sessions, WATCHED_POSTERS))
        wait_while(lambda: not server.gone(), WATCHED_SECONDS)
        posters.stop()
        if server.killed:
            return server.peak - server.idle, None, killed_text(server) + f", {posters.answered} events answered"
        if drainer is not None:
            drainer.close()
        for client in clients:
            client.sock.close()
        clients = []
        # A stream whose client went while it had nothing to send notices at
        # its next keep-alive frame at the latest.
        time.sleep(16)
        left = settled(server.pid) - before
        took = f", the clients took {drainer.received / MIB:.0f} MiB" if drainer else ""
        return server.peak - server.idle, left, f"{posters.answered} events answered{took}"
    finally:
        if posters is not None:
            posters.stop()
        if drainer is not None:
            drainer.close()
        for client in clients:
            client.sock.close()
        server.close()


def watched_sessions_block(python, nested, chosen):
    """The cases above, each in a server of its own; returns their checks."""
    checks = []
    for count in (50, 100):
        for reading in (False, True):
            name = f"watched-{count}-{'reading' if reading else 'idle'}"
            if not chosen(name) and not chosen("watched-sessions"):
                continue
            peak, left, note = scenario_watched_sessions(python, nested, count, reading)
            title = f"{WATCHED_POSTERS} posters into {count} watched sessions, clients reading " + \
                    ("everything" if reading else "nothing")
            after = "killed" if left is None else f"{left / MIB:+.0f} MiB"
            print(f"  {title:52s} peak +{peak / MIB:5.0f} MiB, after they left {after}  ({note})", flush=True)
            checks.append((name, peak, TARGET, "killed" if left is None else None))
            if left is not None:
                checks.append((name + "-left", left, LEFT_SLACK, None))
    return checks


def main():
    python = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    saved = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    only = {name for name in os.environ.get("MORVA_BENCH_ONLY", "").split(",") if name}

    def chosen(name):
        return not only or name in only

    def m(value):
        return value / MIB

    nested = "[" + ",".join(["[]"] * (EVENT_BYTES // 3)) + "]"
    checks = []
    if chosen("bound"):
        checks += scenario_bound(python, nested, mib, sessions, saved)
    print(f"each below in a server of its own; a server past {KILL_BYTES / GIB:.1f} GiB is killed", flush=True)
    for name, title, run in (
            ("flood", "16 connections posting nested arrays for 20 s", lambda: scenario_flood(python, nested)),
            ("sigint", "8 connections posting, Ctrl+C after 5 s", lambda: scenario_sigint(python, nested)),
            ("watched", "100 nested-array events into a watched session", lambda: scenario_watched(python, nested)),
            ("subscribers", f"{SUBSCRIBERS} idle subscribers of one session, 4 posting",
             lambda: scenario_subscribers(python, nested)),
            ("notifications", "500 sessions of 1,000 notifications of 1 kB", lambda: scenario_notifications(python)),
            ("h2", "60 HTTP/2 connections of 100 half-sent 2 MiB bodies", lambda: scenario_h2(python))):
        if not chosen(name):
            continue
        peak, note = run()
        print(f"  {title:52s} peak +{m(peak):5.0f} MiB  ({note})", flush=True)
        checks.append((name, peak, TARGET, "killed" if "killed" in note else None))
    # In flight: parsed trees and request heads, whatever the number of clients.
    for name, title, run in in_flight_scenarios(python):
        if not chosen(name) and not chosen("in-flight"):
            continue
        peak, note = run()
        print(f"  {title:52s} peak +{m(peak):5.0f} MiB  ({note})", flush=True)
        checks.append((name, peak, TARGET, "killed" if "killed" in note else None))
    checks += watched_sessions_block(python, nested, chosen)
    if chosen("sessions"):
        per, note = scenario_sessions(python)
        figure = "killed" if per is None else f"{per / 1024:.1f} KiB"
        print(f"  per session, one small event each           {figure}  ({note})", flush=True)
    if chosen("per-session"):
        for shape, count in (("typical", 300), ("worst", 100)):
            with_kept, alone, note = scenario_per_session(python, shape, count)
            kept = "killed" if with_kept is None else f"{with_kept / 1024:.0f} KiB"
            bare = "killed" if alone is None else f"{alone / 1024:.0f} KiB"
            print(f"  per session, {shape:8s} with its kept items {kept}; once they are pushed out {bare}  ({note})",
                  flush=True)
    for name, value, target, verdict in checks:
        verdict = verdict or ("ok" if value < target else "MISSED")
        print(f"{name:28s} {m(value):6.0f} MiB (target < {m(target):.0f}) {verdict}")
    # Readers of answers that grow with a session, and clients that read
    # nothing: each prints its own judgement line (bench/memory_readers.py).
    from memory_readers import reader_scenarios
    for name, run in reader_scenarios(python):
        if chosen(name) or chosen("readers"):
            run(name)


def scenario_bound(python, nested, mib, sessions, saved):
    """Steps 1 to 4 of the docstring, in one server."""
    server = Server(python)
    try:
        return bound_steps(server, nested, mib, sessions, saved)
    except OSError:
        if not server.killed:
            raise
        print(f"serve(), {mib} MiB of nested arrays and texts: {killed_text(server)}", flush=True)
        return [("bound, peak", server.peak - server.idle, TARGET, "killed")]
    finally:
        server.close()


def bound_steps(server, nested, mib, sessions, saved):
    """Steps 1 to 4 of the docstring; returns their checks."""
    idle = server.idle
    count = mib * MIB // len(envelope("s-00", nested))
    bodies = [envelope(f"bound-{i % sessions:02d}", nested) for i in range(count)]
    sampler = PeakSampler(server.pid)
    post_all(server.base, bodies)
    posting_peak = sampler.stop()
    posted = settled(server.pid)
    del bodies

    for i in range(sessions):
        request(server.base, "DELETE", f"/api/v1/sessions/bound-{i:02d}")
    deleted = settled(server.pid)

    texts = []  # (name, after posting, peak while posting, after deleting)
    for name, path, make, size in (
            ("batches of 4 x 450 kB texts", "/api/v1/ingest/batch", batch, 450 * 1000),
            ("1.9 MB prompts", "/api/v1/ingest/event", prompt_event, EVENT_BYTES)):
        text = "p" * size
        one = len(make("text-00", 0, text))
        bodies = [make(f"text-{i % sessions:02d}", i, text) for i in range(mib * MIB // one)]
        sampler = PeakSampler(server.pid)
        post_all(server.base, bodies, path=path)
        peak = sampler.stop()
        after = settled(server.pid)
        del bodies
        for i in range(sessions):
            request(server.base, "DELETE", f"/api/v1/sessions/text-{i:02d}")
        texts.append((name, after, peak, settled(server.pid)))

    text = json.dumps({"content": "x" * (2 * 1000 * 1000)})
    post_all(server.base, [envelope(f"saved-{i:02d}", text) for i in range(saved)])
    before_save = settled(server.pid, 1.0)
    sampler = PeakSampler(server.pid)
    server.process.send_signal(signal.SIGINT)
    server.process.wait(timeout=WAIT)
    save_peak = sampler.stop()
    files = len([n for n in os.listdir(os.path.join(server.home, ".morva", "sessions")) if n.endswith(".json")])
    killed = server.killed

    def m(value):
        return value / MIB

    print(f"serve(), {count} events of {len(nested) / 1e6:.1f} MB nested arrays over {sessions} sessions "
          f"({count * len(nested) / MIB:.0f} MiB), four clients")
    if killed:
        print(f"  killed past {KILL_BYTES / GIB:.1f} GiB: the figures below are up to the kill")
    print(f"  idle                      {m(idle):8.0f} MiB")
    print(f"  after posting             {m(posted):8.0f} MiB  (+{m(posted - idle):.0f}; peak while posting "
          f"+{m(posting_peak - idle):.0f})")
    print(f"  after deleting them       {m(deleted):8.0f} MiB  (+{m(deleted - idle):.0f})")
    for name, after, peak, gone in texts:
        print(f"  {mib} MiB of {name:26s} {m(after):8.0f} MiB  (+{m(after - idle):.0f}; peak +{m(peak - idle):.0f}); "
              f"deleted +{m(gone - idle):.0f}")
    print(f"  {saved} sessions of 2 MB    {m(before_save):8.0f} MiB; shutdown save peak +"
          f"{m(save_peak - before_save):.0f} MiB ({files} files written)", flush=True)
    verdict = "killed" if killed else None
    checks = [
        ("posted, above idle (peak)", posting_peak - idle, TARGET, verdict),
        ("after deletes, above idle", deleted - idle, 256 * MIB, verdict),
    ]
    for name, after, peak, gone in texts:
        checks += [(f"{name}, peak", peak - idle, TARGET, verdict),
                   (f"{name}, deleted", gone - idle, 256 * MIB, verdict)]
    checks += [
        ("added by the shutdown save", save_peak - before_save, 64 * MIB, verdict),
    ]
    return checks


if __name__ == "__main__":
    main()
