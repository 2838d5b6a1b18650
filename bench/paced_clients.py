"""Clients whose pace the scenario sets, over raw sockets (the h2 library for
HTTP/2): a reader that takes one answer (of a GET, or of a POST of a JSON
body) at a fixed rate (a token bucket) and says how it ended, the same
through curl's own --limit-rate, HTTP/2
connections of streams whose window is one byte and never opened, the status
lines of HTTP/1.1 readers that read nothing, and a timed GET. Shared by
bench/findings.py and bench/who_gives_way.py.
"""

import hashlib
import http.client
import select
import selectors
import socket
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

# A paced reader's bucket holds this much of a second's rate: a server that
# paused cannot be answered by one large read that hides the pause.
BUCKET_SECONDS = 0.1
# The windows a paced HTTP/2 reader grants: large enough that the socket's
# pace, not the window, is what the server meets.
PACED_WINDOW = 1 << 20
# A connection's and a stream's window until a client says otherwise.
H2_DEFAULT_WINDOW = 65_535
READ_PIECE = 1 << 18


def _error_name(code):
    try:
        return h2.errors.ErrorCodes(code).name
    except ValueError:
        return str(code)


def _request_headers(port, path, body=None):
    if body is None:
        return [(":method", "GET"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"), (":path", path),
                ("accept-encoding", "identity")]
    return [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"), (":path", path),
            ("accept-encoding", "identity"), ("content-type", "application/json"),
            ("content-length", str(len(body)))]


def _h1_request(port, path, body=None):
    if body is None:
        return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept-Encoding: identity\r\n\r\n".encode()
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept-Encoding: identity\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def _h2_connection(window):
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    # Set before the preface's SETTINGS: the server never sees a larger window.
    connection.local_settings = h2.settings.Settings(client=True, initial_values={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window, h2.settings.SettingCodes.ENABLE_PUSH: 0})
    connection.initiate_connection()
    return connection


class _H1Answer:
    """One HTTP/1.1 answer decoded as its bytes arrive (Content-Length or
    chunked): its status, the sha256 and size of its body, and whether its
    end came."""

    def __init__(self, sock, port, path, body=None):
        sock.sendall(_h1_request(port, path, body))
        self.sock = sock
        self.status, self.state, self.buffer, self.left, self.fixed = None, "head", bytearray(), 0, False
        self.digest, self.size, self.ended = hashlib.sha256(), 0, None

    def _body(self, data):
        self.digest.update(data)
        self.size += len(data)

    def feed(self, data):
        self.buffer += data
        while self.ended is None:
            if self.state == "head":
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                lines = bytes(self.buffer[:end]).split(b"\r\n")
                del self.buffer[:end + 4]
                self.status = int(lines[0].split()[1])
                fields = {name.strip().lower(): value.strip()
                          for name, _, value in (line.partition(b":") for line in lines[1:])}
                if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
                    self.state = "size"
                else:
                    self.state, self.left, self.fixed = "data", int(fields.get(b"content-length", b"0")), True
                    if self.left == 0:
                        self.ended = "whole"
            elif self.state == "size":
                end = self.buffer.find(b"\r\n")
                if end < 0:
                    return
                self.left = int(bytes(self.buffer[:end]).split(b";")[0], 16)
                del self.buffer[:end + 2]
                self.state, self.fixed = "data", False
                if self.left == 0:
                    self.ended = "whole"  # trailers are not asked for
            elif self.state == "data":
                take = min(self.left, len(self.buffer))
                if take == 0:
                    return
                self._body(bytes(self.buffer[:take]))
                del self.buffer[:take]
                self.left -= take
                if self.left == 0:
                    if self.fixed:
                        self.ended = "whole"
                    else:
                        self.state = "crlf"
            elif self.state == "crlf":
                if len(self.buffer) < 2:
                    return
                del self.buffer[:2]
                self.state = "size"

    def closed(self):
        self.ended = self.ended or "closed by the server before its end"


class _H2Answer:
    """One HTTP/2 answer on a connection of its own, its windows (of `window`
    bytes) opened as its bytes are taken: the h2 library opens half a window
    at a time, as clients in use do."""

    def __init__(self, sock, port, path, body=None, window=PACED_WINDOW):
        self.sock = sock
        self.connection = _h2_connection(window)
        if window > H2_DEFAULT_WINDOW:  # the connection's window, beside the stream's
            self.connection.increment_flow_control_window(window)
        self.connection.send_headers(1, _request_headers(port, path, body), end_stream=body is None)
        self.body = body or b""
        self._send_body()
        sock.sendall(self.connection.data_to_send())
        self.status, self.digest, self.size, self.ended = None, hashlib.sha256(), 0, None

    def _send_body(self):
        """As much of the request body as the server's windows take now;
        the rest as they open."""
        while self.body:
            room = min(self.connection.local_flow_control_window(1), self.connection.max_outbound_frame_size)
            if room <= 0:
                return
            piece, self.body = self.body[:room], self.body[room:]
            self.connection.send_data(1, piece, end_stream=not self.body)

    def feed(self, data):
        try:
            events = self.connection.receive_data(data)
        except h2.exceptions.ProtocolError as error:
            self.ended = f"protocol error {type(error).__name__}"
            return
        for event in events:
            if isinstance(event, h2.events.ResponseReceived):
                self.status = int(dict(event.headers)[":status"])
            elif isinstance(event, h2.events.DataReceived):
                self.digest.update(event.data)
                self.size += len(event.data)
                self.connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended = self.ended or "whole"
            elif isinstance(event, h2.events.StreamReset):
                self.ended = self.ended or f"RST_STREAM {_error_name(event.error_code)}"
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.ended = self.ended or f"GOAWAY {_error_name(event.error_code)}"
        if self.body and self.ended is None:
            self._send_body()
        out = self.connection.data_to_send()
        if out:
            self.sock.sendall(out)

    def closed(self):
        self.ended = self.ended or "connection closed before its end"


class PacedReader:
    """One GET of `path` (a POST of `body`, given one) on a connection of its
    own whose client takes the answer at `rate` bytes a second off its socket
    (a token bucket), on a thread; given up at `deadline` seconds. `ended`
    says how it ended: "whole", or what cut it (a reset, RST_STREAM and its
    code, a close). Over HTTP/2 its windows are `window` bytes (PACED_WINDOW
    unless given)."""

    TICK = 0.01

    def __init__(self, port, path, rate, http2, deadline, body=None, window=PACED_WINDOW):
        self.port, self.path, self.rate, self.http2, self.deadline = port, path, rate, http2, deadline
        self.body, self.window = body, window
        self.answer, self.error, self.seconds = None, None, 0.0
        self.began = time.monotonic()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        began = self.began
        sock = None
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            self.answer = (_H2Answer(sock, self.port, self.path, self.body, self.window) if self.http2
                           else _H1Answer(sock, self.port, self.path, self.body))
            capacity = self.rate * BUCKET_SECONDS
            tokens, last = 0.0, time.monotonic()
            while self.answer.ended is None and not self.stopped.is_set():
                now = time.monotonic()
                if now - began > self.deadline:
                    self.error = f"still reading after {self.deadline:.0f} s"
                    break
                tokens, last = min(capacity, tokens + (now - last) * self.rate), now
                if tokens < 1:
                    time.sleep(self.TICK)
                    continue
                if not select.select([sock], [], [], self.TICK)[0]:
                    continue
                data = sock.recv(min(int(tokens), READ_PIECE))
                if not data:
                    self.answer.closed()
                    break
                tokens -= len(data)
                self.answer.feed(data)
        except ConnectionResetError:
            self.error = "reset by the server"
        except OSError as error:
            self.error = type(error).__name__
        finally:
            self.seconds = time.monotonic() - began
            if sock is not None:
                sock.close()

    @property
    def done(self):
        return not self.thread.is_alive()

    @property
    def whole(self):
        return self.answer is not None and self.answer.ended == "whole" and self.error is None

    def stop(self):
        self.stopped.set()
        self.thread.join()

    @property
    def reading(self):
        """Given up at its deadline while its answer still came: nothing
        ended it."""
        return self.answer is not None and self.answer.ended is None and (self.error or "").startswith("still")

    def text(self, reference=None):
        """How it ended; beside `reference` (sha256, size) whether its bytes
        are the same."""
        protocol = "h2" if self.http2 else "h1"
        if self.http2 and self.window != PACED_WINDOW:
            protocol += f" (window {self.window // 1024} KiB)"
        answer = self.answer
        if answer is None:
            return f"{protocol}: {self.error or 'not begun'}"
        ended = self.error or answer.ended or "not ended"
        # A reader still under way is judged at the time of asking.
        seconds = self.seconds if self.done else time.monotonic() - self.began
        text = (f"{protocol} {answer.status} {ended} after {seconds:.1f} s, {answer.size / 1e6:.1f} MB "
                f"at {answer.size / max(seconds, 1e-9) / 1e6:.2f} MB/s")
        if reference is not None and self.whole:
            text += ", identical" if self.same(reference) else f", DIFFERENT sha256 {answer.digest.hexdigest()[:16]}"
        return text

    def same(self, reference):
        return self.whole and (self.answer.digest.hexdigest(), self.answer.size) == reference


class CurlReader:
    """One GET of `path` by curl at its --limit-rate `rate` (as "300k"), over
    HTTP/1.1 or HTTP/2 with prior knowledge, on a thread: its exit code, the
    status, and the sha256 and size of the body it wrote. With `body`, a
    POST of that JSON instead (curl reads it from standard input)."""

    def __init__(self, port, path, rate, http2, deadline, body=None):
        self.port, self.path, self.rate, self.http2, self.deadline = port, path, rate, http2, deadline
        self.body = body
        self.code, self.status, self.size, self.seconds, self.digest = None, None, 0, 0.0, hashlib.sha256()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        began = time.monotonic()
        command = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--limit-rate", self.rate,
                   "-m", str(int(self.deadline)), "-H", "Accept-Encoding: identity",
                   "--http2-prior-knowledge" if self.http2 else "--http1.1",
                   f"http://127.0.0.1:{self.port}{self.path}"]
        if self.body is not None:
            command += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.PIPE if self.body is not None else subprocess.DEVNULL) as curl:
            if self.body is not None:
                curl.stdin.write(self.body)
                curl.stdin.close()
            tail = b""
            while chunk := curl.stdout.read(1 << 16):
                # The status line curl writes last is not the body's.
                data, tail = (tail + chunk)[:-8], (tail + chunk)[-8:]
                self.digest.update(data)
                self.size += len(data)
            self.code = curl.wait()
        body, _, status = tail.rpartition(b"\n")
        self.digest.update(body)
        self.size += len(body)
        self.status = status.decode() or None
        self.seconds = time.monotonic() - began

    @property
    def done(self):
        return not self.thread.is_alive()

    def stop(self):
        self.thread.join()

    def same(self, reference):
        return self.done and self.code == 0 and (self.digest.hexdigest(), self.size) == reference

    def text(self, reference=None):
        protocol = "h2" if self.http2 else "h1"
        text = (f"curl {protocol} --limit-rate {self.rate}: exit {self.code} status {self.status} after "
                f"{self.seconds:.1f} s, {self.size / 1e6:.1f} MB")
        if reference is not None and self.code == 0:
            text += ", identical" if self.same(reference) else ", DIFFERENT"
        return text


class WindowOneStreams:
    """HTTP/2 connections of GET streams whose window is one byte and never
    opened (INITIAL_WINDOW_SIZE 1, no WINDOW_UPDATE), their frames read on one
    thread as a live client would (settings and pings acknowledged): the
    statuses their answers begin with, the streams reset and the GOAWAYs."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.connections = {}  # socket: h2 connection
        self.statuses, self.resets = {}, {}
        self.goaways = self.closed = self.refused = self.data = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def open(self, port, path, streams):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            with self.lock:
                self.refused += 1
            return
        connection = _h2_connection(1)
        for n in range(streams):
            connection.send_headers(2 * n + 1, _request_headers(port, path), end_stream=True)
        sock.sendall(connection.data_to_send())
        with self.lock:
            self.connections[sock] = connection
            self.selector.register(sock, selectors.EVENT_READ)

    def _count(self, counter, key):
        counter[key] = counter.get(key, 0) + 1

    def _read(self):
        while not self.stopped.is_set():
            with self.lock:
                ready = self.selector.select(0) if self.connections else []
            if not ready:
                time.sleep(0.02)
                continue
            for key, _ in ready:
                sock = key.fileobj
                try:
                    data = sock.recv(1 << 16)
                except (BlockingIOError, InterruptedError, socket.timeout):
                    continue
                except OSError:
                    data = b""
                with self.lock:
                    connection = self.connections[sock]
                    if not data:
                        self.selector.unregister(sock)
                        self.closed += 1
                        continue
                    try:
                        events = connection.receive_data(data)
                    except h2.exceptions.ProtocolError:
                        self.selector.unregister(sock)
                        self.closed += 1
                        continue
                    for event in events:
                        if isinstance(event, h2.events.ResponseReceived):
                            self._count(self.statuses, dict(event.headers)[":status"])
                        elif isinstance(event, h2.events.DataReceived):
                            self.data += len(event.data)
                        elif isinstance(event, h2.events.StreamReset):
                            self._count(self.resets, _error_name(event.error_code))
                        elif isinstance(event, h2.events.ConnectionTerminated):
                            self.goaways += 1
                    out = connection.data_to_send()
                    try:
                        if out:
                            sock.sendall(out)
                    except OSError:
                        pass

    def close(self):
        self.stopped.set()
        self.thread.join()
        for sock in self.connections:
            sock.close()
        self.connections = {}

    def text(self):
        with self.lock:
            return (f"{len(self.connections)} window-1 connections ({self.refused} refused), answers begun "
                    f"{dict(sorted(self.statuses.items())) or 'none'}, streams reset {self.resets or 'none'}, "
                    f"{self.goaways} GOAWAY, {self.closed} closed by the server, {self.data} body bytes taken")


def unread_statuses(sockets):
    """The statuses the answers of HTTP/1.1 readers that read nothing began
    with (their first bytes, taken now, without waiting: a reader held for a
    while has its head by then if it is to have one)."""
    statuses = {}
    for sock in sockets:
        try:
            sock.setblocking(False)
            first = sock.recv(16)
            status = first.split()[1].decode() if first.startswith(b"HTTP/1.1 ") else ("closed" if not first else "?")
        except (BlockingIOError, InterruptedError):
            status = "no answer"
        except OSError as error:
            status = type(error).__name__
        statuses[status] = statuses.get(status, 0) + 1
    return dict(sorted(statuses.items()))


class UnreadPost:
    """An HTTP/1.1 POST of `body` on `sock` (bench/hostile_holders.connect)
    whose client reads nothing until `read_out`, which then takes whatever
    the server still sends as fast as it comes: how the answer ended, and
    its bytes."""

    def __init__(self, sock, port, path, body):
        self.sock = sock
        self.answer = _H1Answer(sock, port, path, body)

    def read_out(self, timeout):
        self.sock.settimeout(timeout)
        try:
            while self.answer.ended is None:
                data = self.sock.recv(READ_PIECE)
                if not data:
                    self.answer.closed()
                    break
                self.answer.feed(data)
        except ConnectionResetError:
            self.answer.ended = self.answer.ended or "reset by the server"
        except OSError as error:
            self.answer.ended = self.answer.ended or type(error).__name__
        return self.answer.ended

    def text(self):
        return f"{self.answer.status} {self.answer.ended or 'not ended'}, {self.answer.size / 1e6:.1f} MB taken"


def first_bytes(sock, timeout):
    """Whether `sock` has bytes to read within `timeout` seconds (its answer
    has begun, or it was closed)."""
    return bool(select.select([sock], [], [], timeout)[0])


def timed_get(port, path, timeout=120):
    """(status or the error's name, seconds to the head, seconds to the end,
    bytes) of one GET over a new HTTP/1.1 connection, read to its end."""
    began = time.monotonic()
    head = total = 0.0
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    size = 0
    try:
        connection.request("GET", path, headers={"Accept-Encoding": "identity"})
        answer = connection.getresponse()
        head = time.monotonic() - began
        while chunk := answer.read(1 << 20):
            size += len(chunk)
        status = answer.status
    except (OSError, http.client.HTTPException) as error:
        status = type(error).__name__
    finally:
        connection.close()
        total = time.monotonic() - began
    return status, head or total, total, size


def fast_digest(port, path, timeout=300):
    """(status, (sha256, bytes)) of one GET read as fast as it comes."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Accept-Encoding": "identity"})
        answer = connection.getresponse()
        digest, size = hashlib.sha256(), 0
        while chunk := answer.read(1 << 20):
            digest.update(chunk)
            size += len(chunk)
        return answer.status, (digest.hexdigest(), size)
    finally:
        connection.close()
