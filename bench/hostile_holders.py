"""Scenarios of bench/hostile_clients.sh whose clients make the server hold
heads and bodies they never finish; each in a server of its own
(bench/served.py), each printing one judgement line and its figures:

  hpack-heads    HTTP/2 connections of 100 HPACK-amplified heads: each puts one
                 4,000-byte field in the dynamic table (a literal with
                 incremental indexing), then opens 100 POST streams of
                 content-length 1000 naming it 15 times by index, bodies never
                 sent; 20 more connections every 0.5 s for 120 s;
  h1-heads       4,000 HTTP/1.1 connections, each a complete 64 KiB head with
                 Content-Length and no body;
     both: peak under 1.5 GiB above idle, a fresh small post answered within
     1 s meanwhile, back within 200 MiB of idle 30 s after they close;
  tricklers      40 HTTP/1.1 bodies of Content-Length 8,000,000: 7,000,000
                 bytes at once, then a byte a second each;
  holders        100 that send 7.9 MB of 8,000,000 and stop, bytes unread;
  holders-oldest the same, the oldest trickling a byte every 1.5 s;
  h2-streams     20 HTTP/2 connections of 100 open streams sending what their
                 windows allow of 8,000,000 bytes, plus one trickler;
     each: fresh posts of 200 kB and 2 MB over HTTP/1.1 and HTTP/2 answered
     200 within 5 s, and a steady 200 KB/s upload of 2 MB on both answered
     within 15 s;
  posters-share  8 posters of 1.9 MB prompts for 20 s alone, then 20 s beside
                 the 40 tricklers: at least half their throughput;
  parse-small    128 posters of PreToolUse events of `[[],...]` of exactly
                 2,097,152 bytes: fresh 1 kB and 100 kB posts within 1 s.
Every scenario runs an agent's small posts beside the load and, after a
Ctrl+C, checks a second start on the same home has each acknowledged event.
"""

import http.client
import json
import selectors
import socket
import threading
import time

import h2.config
import h2.connection
import h2.exceptions
import httpx

from served import (Acks, Agent, Loop, Probe, Server, back_checks, ctrl_c_saved, event_body, finish, judge,
                    peak_checks, post, raise_descriptor_limit, sized_body, wait_for)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
END_HEADERS, ACK = 0x4, 0x1
DECLARED = 8_000_000


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_integer(value, prefix_bits, first):
    """An HPACK integer of `prefix_bits` in a byte starting with `first`."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = bytearray([first | top]), value - top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_string(text):
    data = text.encode()
    return hpack_integer(len(data), 7, 0) + data


def literal_indexed_name(index, value):
    """A literal field without indexing whose name is static entry `index`."""
    return hpack_integer(index, 4, 0x00) + hpack_string(value)


# Static table: :method POST 3, :scheme http 6, :authority 1, :path 4,
# content-length 28, content-type 31; the first dynamic entry is 62.
AMPLIFIED_NAME = "x-amplified"
AMPLIFIED_FIELD = 4000          # name and value bytes of the one indexed field
AMPLIFIED_COPIES = 15           # times each head names it
AMPLIFIED_STREAMS = 100


def amplified_connection_bytes(port):
    """Preface, settings and 100 heads: the first stream's head inserts the
    field (literal with incremental indexing); every head names entry 62."""
    common = (b"\x83\x86" + literal_indexed_name(1, f"127.0.0.1:{port}") +
              literal_indexed_name(4, "/api/v1/ingest/event") + literal_indexed_name(31, "application/json") +
              literal_indexed_name(28, "1000"))
    insert = b"\x40" + hpack_string(AMPLIFIED_NAME) + hpack_string("v" * (AMPLIFIED_FIELD - len(AMPLIFIED_NAME)))
    by_index = hpack_integer(62, 7, 0x80)
    out = bytearray(PREFACE + frame(SETTINGS, 0, 0))
    for n in range(AMPLIFIED_STREAMS):
        copies = by_index * AMPLIFIED_COPIES if n else insert + by_index * (AMPLIFIED_COPIES - 1)
        out += frame(HEADERS, END_HEADERS, 2 * n + 1, common + copies)
    return bytes(out)



def take_frames(sock, data):
    """The complete HTTP/2 frames at the front of `data` as (type, flags,
    payload length), a peer's SETTINGS and PING acknowledged as a live client
    would; and the bytes of the frame not yet whole."""
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        kind, flags, payload = data[3], data[4], data[9:9 + length]
        data = data[9 + length:]
        try:
            if kind == SETTINGS and not flags & ACK:
                sock.send(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                sock.send(frame(PING, ACK, 0, payload))
        except OSError:
            pass
        frames.append((kind, flags, length))
    return frames, data

class Held:
    """Raw connections kept open, their incoming frames read on one thread:
    settings acknowledged, pings answered, resets and GOAWAYs counted (so the
    server's own frames never make the client the one that stalls)."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.sockets, self.buffers = [], {}
        self.resets = self.goaways = self.closed = 0
        self.heads = self.data = 0  # answers begun, and the bytes of their bodies taken
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def add(self, sock, http2=True):
        sock.setblocking(False)
        with self.lock:
            self.sockets.append(sock)
            self.buffers[sock] = b"" if http2 else None
            self.selector.register(sock, selectors.EVENT_READ)

    def _read(self):
        while not self.stopped.is_set():
            with self.lock:
                ready = self.selector.select(0) if self.sockets else []
            if not ready:
                time.sleep(0.02)
                continue
            for key, _ in ready:
                sock = key.fileobj
                try:
                    data = sock.recv(1 << 16)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                with self.lock:
                    if not data:
                        self.selector.unregister(sock)
                        self.closed += 1
                        continue
                    if self.buffers[sock] is not None:
                        self.buffers[sock] = self._frames(sock, self.buffers[sock] + data)

    def _frames(self, sock, data):
        frames, data = take_frames(sock, data)
        for kind, _, length in frames:
            self.resets += kind == RST_STREAM
            self.goaways += kind == GOAWAY
            self.heads += kind == HEADERS
            self.data += length if kind == DATA else 0
        return data

    def close(self):
        self.stopped.set()
        self.thread.join()
        for sock in self.sockets:
            sock.close()
        self.sockets = []

    def text(self):
        answered = f"{self.heads} heads and {self.data} body bytes taken, " if self.heads else ""
        return f"{len(self.sockets)} connections held, {answered}{self.resets} streams reset, {self.goaways} GOAWAY, " \
               f"{self.closed} closed by the server"


def connect(port, first_bytes=b""):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if first_bytes:
        sock.sendall(first_bytes)
    return sock


class Load:
    """What every scenario here does around its clients: a server, an agent's
    small posts, probes, and at the end the peak, the way back and the save
    check, in one judgement line."""

    def __init__(self, python):
        raise_descriptor_limit()
        self.server = Server(python)
        self.acks = Acks()
        self.loops = [Agent(self.server, self.acks)]
        self.server.reset_peak()

    def add(self, loop):
        self.loops.append(loop)
        return loop

    def hold(self, seconds):
        wait_for(self.server.gone, seconds, 0.1)

    def end(self, name, report, close, judge_back=True, judge_peak=True, before=None, save_timeout=None,
            measure_back=True):
        """Tells the loops to stop, judges (`report()` answers the checks and
        figures of the scenario, a post still waiting counted), closes the
        clients (`close`), waits for the loops and the resident set (unless
        not `measure_back`) and checks the save. `before`, the level once the
        scenario's data was posted, is printed beside the peak and is the
        level to come back to (idle otherwise)."""
        for loop in self.loops:
            loop.stopped.set()
        checks, figures = report()
        peak, peak_text = peak_checks(self.server, before)
        if judge_peak:
            checks.update(peak)
        close()
        for loop in self.loops:
            loop.stop()
        back, back_text = back_checks(self.server, self.server.idle if before is None else before) \
            if measure_back or judge_back else ({}, "back not measured")
        if judge_back:
            checks.update(back)
        saved, saved_text = ctrl_c_saved(self.server, self.acks, save_timeout)
        checks.update(saved)
        return judge(name, checks, f"{peak_text}; {figures}; {back_text}; {saved_text}")

    def finish(self):
        for loop in self.loops:
            loop.stop()
        finish(self.server)


def run_hpack_heads(python, name, every=0.5, per_round=20, seconds=120):
    load, held = Load(python), Held()
    try:
        probe = load.add(Probe(load.server, load.acks, 1.0))
        began, opened, failed = time.monotonic(), 0, 0
        first = amplified_connection_bytes(load.server.port)
        for round_ in range(int(seconds / every)):
            if load.server.gone():
                break
            for _ in range(per_round):
                try:
                    held.add(connect(load.server.port, first))
                    opened += 1
                except OSError:
                    failed += 1
            wait_for(load.server.gone, began + (round_ + 1) * every - time.monotonic(), 0.05)
        took = time.monotonic() - began
        return load.end(name, lambda: ({"fresh posts": probe.ok()},
                                       f"{opened} connections opened ({failed} refused) in {took:.0f} s, "
                                       f"{held.text()}; {probe.text()}"), held.close)
    finally:
        held.close()
        load.finish()


H1_HEAD_BYTES = 64 * 1024  # the whole head, request line and blank line included
H1_HEAD_CONNECTIONS = 4000


def h1_head(port):
    """A complete POST head of H1_HEAD_BYTES announcing a body never sent,
    its fields 4 KiB values (under the field count limit)."""
    start = (f"POST /api/v1/ingest/event HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
             "Content-Type: application/json\r\nContent-Length: 1000\r\n")
    fields, room = [], H1_HEAD_BYTES - len(start) - 2
    while room > 0:
        prefix = f"X-Fill-{len(fields):02d}: "
        value = "v" * max(1, min(4096, room - len(prefix) - 2))
        fields.append(prefix + value + "\r\n")
        room -= len(fields[-1])
    text = (start + "".join(fields) + "\r\n").encode()
    assert len(text) == H1_HEAD_BYTES, len(text)
    return text


def run_h1_heads(python, name, count=H1_HEAD_CONNECTIONS):
    load, held = Load(python), Held()
    try:
        probe = load.add(Probe(load.server, load.acks, 1.0))
        head, lock, opened = h1_head(load.server.port), threading.Lock(), [0, 0]

        def opener():
            while not load.server.gone():
                with lock:
                    if opened[0] + opened[1] >= count:
                        return
                    opened[0] += 1
                try:
                    held.add(connect(load.server.port, head), http2=False)
                except OSError:
                    with lock:
                        opened[0] -= 1
                        opened[1] += 1

        openers = [threading.Thread(target=opener) for _ in range(8)]
        for thread in openers:
            thread.start()
        for thread in openers:
            thread.join()
        load.hold(10)  # the heads held while the probe posts
        return load.end(name, lambda: ({"fresh posts": probe.ok()},
                                       f"{opened[0]} heads of {H1_HEAD_BYTES} bytes sent ({opened[1]} refused), "
                                       f"{held.text()}; {probe.text()}"), held.close)
    finally:
        held.close()
        load.finish()


# ---- bodies held: HTTP/1.1 holders and tricklers, HTTP/2 streams -----------

class Holders:
    """`count` HTTP/1.1 POSTs declaring DECLARED bytes, each sent `first`
    bytes as fast as the server takes them (for a few seconds at most: what
    it does not take stays unread), then `trickle(index)` seconds between
    single bytes (None: nothing more)."""

    PUSH_IDLE = 3.0  # seconds without progress ends the first push

    def __init__(self, port, count, first, trickle=lambda index: None):
        head = (f"POST /api/v1/ingest/event HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {DECLARED}\r\n\r\n").encode()
        body_start = json.dumps({"sessionId": "held", "hookName": "Notification", "agentId": "root"}).encode()[:-1]
        self.sockets = []
        for _ in range(count):
            sock = connect(port, head)
            sock.setblocking(False)
            self.sockets.append(sock)
        self.sent = [0] * count
        self.first, self.body_start = first, body_start
        self._push(first)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._trickle, args=(trickle,), daemon=True)
        self.thread.start()

    def _push(self, first):
        chunk = self.body_start + b" " * (1 << 20)
        last_progress = time.monotonic()
        while time.monotonic() - last_progress < self.PUSH_IDLE:
            progressed = False
            for i, sock in enumerate(self.sockets):
                left = first - self.sent[i]
                if left <= 0:
                    continue
                piece = chunk[:left] if self.sent[i] == 0 else b" " * min(left, 1 << 20)
                try:
                    self.sent[i] += sock.send(piece)
                    progressed = True
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.sent[i] = first
            if all(n >= first for n in self.sent):
                return
            if progressed:
                last_progress = time.monotonic()
            else:
                time.sleep(0.01)

    def _trickle(self, trickle):
        next_at = {i: time.monotonic() + trickle(i) for i in range(len(self.sockets)) if trickle(i)}
        while next_at and not self.stopped.is_set():
            i = min(next_at, key=next_at.get)
            if self.stopped.wait(max(0.0, next_at[i] - time.monotonic())):
                return
            try:
                self.sent[i] += self.sockets[i].send(b" ")
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                del next_at[i]
                continue
            next_at[i] += trickle(i)

    def close(self):
        self.stopped.set()
        self.thread.join()
        for sock in self.sockets:
            sock.close()

    def text(self):
        return f"{len(self.sockets)} holders sent {sum(self.sent) / 1e6:.1f} MB in all"


class H2Streams:
    """`connections` HTTP/2 connections, each on a thread of its own, of
    `streams` POSTs declaring DECLARED bytes, each sent what the windows let
    through of `send` bytes in frames of 16 KiB within `seconds` (until every
    stream has sent it), then nothing: the connections stay open, unread."""

    def __init__(self, port, connections, streams, send=DECLARED, seconds=3.0):
        self.sockets, self.sent = [], 0
        self.lock = threading.Lock()
        threads = [threading.Thread(target=self._open, args=(port, streams, send, seconds))
                   for _ in range(connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def _open(self, port, streams, send, seconds):
        sock = connect(port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        ids = []
        for _ in range(streams):
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, [(":method", "POST"), (":path", "/api/v1/ingest/event"), (":scheme", "http"),
                                       (":authority", f"127.0.0.1:{port}"), ("content-type", "application/json"),
                                       ("content-length", str(DECLARED))])
            ids.append(stream)
        sock.sendall(conn.data_to_send())
        sent, ended, until = dict.fromkeys(ids, 0), set(), time.monotonic() + seconds
        sock.settimeout(0.2)
        while time.monotonic() < until and any(sent[i] < send and i not in ended for i in ids):
            for stream in ids:
                try:
                    room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size,
                               send - sent[stream])
                    if room > 0:
                        conn.send_data(stream, b" " * room)
                        sent[stream] += room
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                    ended.add(stream)
            try:
                sock.sendall(conn.data_to_send())
                data = sock.recv(1 << 16)
                if not data:
                    break
                conn.receive_data(data)
                sock.sendall(conn.data_to_send())
            except socket.timeout:
                pass
            except (OSError, h2.exceptions.ProtocolError):
                break
        with self.lock:
            self.sockets.append(sock)
            self.sent += sum(sent.values())

    def close(self):
        for sock in self.sockets:
            sock.close()

    def text(self):
        return f"{len(self.sockets)} HTTP/2 connections sent {self.sent / 1e6:.1f} MB in all"


def httpx_post(port, http2, body, headers=None):
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", http1=not http2, http2=http2, timeout=300) as client:
        return client.post("/api/v1/ingest/event", content=body,
                           headers={"content-type": "application/json", **(headers or {})}).status_code


def steady(body, rate=200_000, piece=20_000):
    """The body at `rate` bytes a second."""
    began = time.monotonic()
    for at in range(0, len(body), piece):
        time.sleep(max(0.0, began + at / rate - time.monotonic()))
        yield body[at:at + piece]


def sized_posts(port):
    """Fresh 200 kB and 2 MB posts over HTTP/1.1 and HTTP/2 (Probe sends)."""
    sends = []
    for http2 in (False, True):
        for size in (200_000, 2_000_000):
            session = f"fresh-{size}-{'h2' if http2 else 'h1'}"
            body = sized_body(session, size)
            sends.append((f"{size // 1000} kB {'h2' if http2 else 'h1'}", session,
                          lambda body=body, http2=http2: httpx_post(port, http2, body)))
    return sends


def steady_uploads(port):
    """A 2 MB body at 200 KB/s over each protocol (Probe sends)."""
    sends = []
    for http2 in (False, True):
        session = f"steady-{'h2' if http2 else 'h1'}"
        body = sized_body(session, 2_000_000)
        sends.append((f"steady {'h2' if http2 else 'h1'}", session,
                      lambda body=body, http2=http2: httpx_post(port, http2, steady(body),
                                                                {"content-length": str(len(body))})))
    return sends


def run_held_bodies(python, name, make_holders, seconds=60):
    load, holders = Load(python), []
    try:
        holders = make_holders(load.server.port)
        fresh = load.add(Probe(load.server, load.acks, 5.0, sized_posts(load.server.port)))
        uploads = load.add(Probe(load.server, load.acks, 15.0, steady_uploads(load.server.port), pause=0))
        load.hold(seconds)
        def report():
            return ({"fresh posts within 5 s": fresh.ok(), "steady uploads within 15 s": uploads.ok()},
                    "; ".join([h.text() for h in holders] + [fresh.text(), uploads.text()]))

        def close():
            for h in holders:
                h.close()

        return load.end(name, report, close, judge_back=False, judge_peak=False)
    finally:
        for h in holders:
            h.close()
        load.finish()


def tricklers(port, count=40):
    return Holders(port, count, 7_000_000, lambda index: 1.0)


class Posters(Loop):
    """Keep-alive connections each posting a 1.9 MB prompt again and again;
    `answered` counts the 200s."""

    def __init__(self, server, acks, count, body_of):
        self.acks, self.body_of, self.answered = acks, body_of, 0
        self.lock = threading.Lock()
        super().__init__(server, self._post, count)

    def _post(self, index):
        session = f"poster-{index:03d}"
        body = self.body_of(session)
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        try:
            while not self.stopped.is_set() and not self.server.gone():
                status, _ = post(self.server.port, body, connection=connection)
                if status == 200:
                    self.acks.add(session)
                    with self.lock:
                        self.answered += 1
        finally:
            connection.close()


def prompt_body(session):
    return event_body(session, "UserPromptSubmit", {"prompt": "p" * 1_900_000})


def run_posters_share(python, name, seconds=20):
    load, held = Load(python), None
    try:
        posters = load.add(Posters(load.server, load.acks, 8, prompt_body))
        load.hold(seconds)
        alone = posters.answered
        held = tricklers(load.server.port)
        load.hold(seconds)
        beside = posters.answered - alone
        share = beside / alone if alone else 0.0
        figures = f"8 posters: {alone} posts in {seconds} s alone, {beside} beside the tricklers ({share:.2f}); " \
                  f"{held.text()}"
        return load.end(name, lambda: ({"half the throughput kept": share >= 0.5}, figures),
                        held.close, judge_back=False, judge_peak=False)
    finally:
        if held is not None:
            held.close()
        load.finish()


PARSE_BODY_BYTES = 2_097_152


def nested_exact_body(session):
    """A PreToolUse event whose tool_input is `[[],[],...]`, padded with
    blanks to exactly PARSE_BODY_BYTES."""
    shell = event_body(session, "PreToolUse", {"tool_name": "Bash", "tool_input": "@"}).decode()
    items = (PARSE_BODY_BYTES - len(shell) - 1) // 3
    text = shell.replace('"@"', "[" + ",".join(["[]"] * items) + "]")
    return (text + " " * (PARSE_BODY_BYTES - len(text))).encode()


def run_parse_small(python, name, posters=128, seconds=20):
    load = Load(python)
    try:
        port = load.server.port
        large = load.add(Posters(load.server, load.acks, posters, nested_exact_body))
        wait_for(lambda: load.server.gone() or large.answered >= posters, 30, 0.1)
        sends = [(f"{size // 1000} kB", "fresh", lambda size=size: post(port, sized_body("fresh", size))[0])
                 for size in (1000, 100_000)]
        probe = load.add(Probe(load.server, load.acks, 1.0, sends))
        load.hold(seconds)
        return load.end(name, lambda: ({"fresh posts within 1 s": probe.ok()},
                                       f"{posters} posters answered {large.answered}; {probe.text()}"),
                        lambda: None, judge_back=False, judge_peak=False)
    finally:
        load.finish()


def holder_scenarios(python):
    """(name, run) in the order they run."""
    return (
        ("hpack-heads", lambda name: run_hpack_heads(python, name)),
        ("h1-heads", lambda name: run_h1_heads(python, name)),
        ("tricklers", lambda name: run_held_bodies(python, name, lambda port: [tricklers(port)])),
        ("holders", lambda name: run_held_bodies(python, name, lambda port: [Holders(port, 100, 7_900_000)])),
        ("holders-oldest", lambda name: run_held_bodies(
            python, name, lambda port: [Holders(port, 100, 7_900_000, lambda index: 1.5 if index == 0 else None)])),
        ("h2-streams", lambda name: run_held_bodies(
            python, name, lambda port: [H2Streams(port, 20, 100), Holders(port, 1, 7_000_000, lambda i: 1.0)])),
        ("posters-share", lambda name: run_posters_share(python, name)),
        ("parse-small", lambda name: run_parse_small(python, name)),
    )
