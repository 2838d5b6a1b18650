"""Live session streams on real sockets: Server-Sent Events and the WebSocket,
through the stream fixture (a test-only server whose store the test fills over
standard input, MORVA_STREAM_FIXTURE) and through `serve()` with a saved
session. Exact frames and notices, lag, deletion, many subscribers, the Origin
screen, idle streams beside ordinary requests, the connection time limits and
Ctrl+C.

Every server runs in a process of its own with HOME pointing at a fresh
temporary folder and USERPROFILE removed."""

import asyncio
import contextlib
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

# The serve() helpers live beside this file; pytest imports test files without
# putting their folder on the path.
sys.path.insert(0, str(Path(__file__).parent))
from test_serve import SHUTDOWN, ServerProcess, banner, free_window, serve_script, start_lines, write_session

WAIT = 30  # seconds any one step may take before the test fails
FIXTURE = os.environ.get("MORVA_STREAM_FIXTURE")

SUBSCRIBE_ERROR = '{"event":"error","message":"send action:subscribe with session_id"}'
NOT_FOUND = '{"event":"error","message":"session not found"}'
EVENT_TEXT = re.compile(r'\{"type":"output_delta","agent_id":"fixture","text":"(\d+)x*",'
                        r'"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\}')


def subscribed(session_id):
    return json.dumps({"event": "subscribed", "session_id": session_id}, separators=(",", ":"))


def number_of(text):
    """The sequence number an event text of the fixture carries."""
    match = EVENT_TEXT.fullmatch(text)
    assert match, text
    return int(match.group(1))


def clean_environment(home):
    environment = dict(os.environ, HOME=str(home), NO_COLOR="1")
    environment.pop("USERPROFILE", None)
    return environment


# ---- the fixture process --------------------------------------------------------

class FixtureServer:
    """The stream fixture: one command line in, one answer line out."""

    def __init__(self, home, args=()):
        self.process = subprocess.Popen([FIXTURE, *args], cwd=home, env=clean_environment(home), text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.line().removeprefix("port "))
        self.lock = threading.Lock()

    def _read(self):
        for line in iter(self.process.stdout.readline, ""):
            self.lines.put(line.removesuffix("\n"))
        self.lines.put(None)

    def line(self, timeout=WAIT):
        line = self.lines.get(timeout=timeout)
        assert line is not None, self.process.stderr.read()
        return line

    def command(self, text):
        with self.lock:
            self.process.stdin.write(text + "\n")
            self.process.stdin.flush()
            return self.line()

    def wait_for_receivers(self, session_id, count):
        """Polls until `count` streams follow the session."""
        deadline = time.monotonic() + WAIT
        while (answer := self.command(f"receivers {session_id}")) != f"receivers {count}":
            assert time.monotonic() < deadline, answer
            time.sleep(0.01)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stream_url(self, session_id):
        return self.url(f"/api/v1/sessions/{session_id}/stream")

    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


@pytest.fixture
def fixture(home):
    if not FIXTURE:
        pytest.skip("MORVA_STREAM_FIXTURE is not set (`make pytest` sets it)")
    server = FixtureServer(home)
    yield server
    server.stop()


@pytest.fixture
def servers():
    """`serve()` processes; kills any that a failing test left running."""
    started = []

    def start(home, script):
        server = ServerProcess(home, script)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


# ---- event-stream frames ---------------------------------------------------------

def split_frames(data):
    """The whole frames at the start of an event-stream body and the rest: an
    event's JSON text, "" for a frame with empty data, ":" for a keep-alive."""
    frames = []
    while data:
        if data.startswith(b"data: "):
            end = data.find(b"\n\n")
            if end < 0:
                break
            frames.append(data[6:end].decode())
            data = data[end + 2:]
        elif data.startswith(b":\n\n"):
            frames.append(":")
            data = data[3:]
        elif data.startswith(b"\n"):
            frames.append("")
            data = data[1:]
        else:
            break
    return frames, data


class SseReader:
    """Frames of a body as they arrive (httpx's raw bytes, de-chunked only)."""

    def __init__(self, chunks):
        self.chunks = chunks
        self.rest = b""

    async def frames_until(self, done):
        """Reads until `done(frames so far)`; returns the frames."""
        frames = []
        while not done(frames):
            self.rest += await anext(self.chunks)
            more, self.rest = split_frames(self.rest)
            frames += more
        return frames


def events_up_to(last):
    return lambda frames: any(frame and frame != ":" and number_of(frame) >= last for frame in frames)


# ---- fixture: exact frames and notices ----------------------------------------------

def test_sse_sends_exact_frames_after_the_subscription_and_ends_with_the_session(fixture):
    fixture.command("create s")
    fixture.command("publish s 1")  # before the request: never delivered
    with httpx.Client(timeout=WAIT) as client:
        head = client.head(fixture.stream_url("s"))
        assert (head.status_code, head.headers["content-type"], head.content) == (200, "text/event-stream", b"")
        unknown = client.get(fixture.stream_url("nobody"))
        assert (unknown.status_code, unknown.headers["content-type"], unknown.content) == \
            (200, "text/event-stream", b"")
        with client.stream("GET", fixture.stream_url("s")) as response:
            assert response.status_code == 200
            assert response.headers["content-type"] == "text/event-stream"
            assert response.headers["cache-control"] == "no-cache"
            for line in ["publish s 2", "unwritable s", "publish s 1", "delete s"]:
                assert fixture.command(line) == "ok"
            body = b"".join(response.iter_raw())  # ends by itself: the session is gone
    frames, rest = split_frames(body)
    assert rest == b""
    assert frames[2] == ""  # the unwritable event: a lone line feed
    texts = [frame for frame in frames if frame]
    assert [number_of(text) for text in texts] == [2, 3, 4]
    assert body == b"".join(b"data: " + frame.encode() + b"\n\n" if frame else b"\n" for frame in frames)


def test_websocket_notices_events_and_endings(fixture):
    async def scenario():
        fixture.command("create s")
        async with connect(fixture.ws_url(), ping_interval=None) as ws:
            await ws.send("not json")  # no answer
            await ws.send('{"action":"subscribe","session_id":5}')
            assert await ws.recv() == SUBSCRIBE_ERROR
            await ws.send('{"action":"Subscribe","session_id":"s"}')
            assert await ws.recv() == SUBSCRIBE_ERROR
            await ws.send('{"action":"subscribe","session_id":"s"}')
            assert await ws.recv() == subscribed("s")
            for line in ["publish s 2", "unwritable s", "publish s 1"]:
                await asyncio.to_thread(fixture.command, line)
            await ws.send('{"action":"pause"}')  # no answer, forwarding goes on
            await ws.send('{"action":"resume"}')
            received = [await ws.recv() for _ in range(4)]
            assert received[2] == ""
            assert [number_of(text) for text in received if text] == [1, 2, 3]
            await ws.send('{"action":"unsubscribe"}')
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1000

        async with connect(fixture.ws_url(), ping_interval=None) as ws:
            await ws.send('{"action":"subscribe","session_id":"nobody"}')
            assert await ws.recv() == NOT_FOUND
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1000

        async with connect(fixture.ws_url(), ping_interval=None) as ws:
            await ws.send('{"action":"subscribe","session_id":"s"}')
            assert await ws.recv() == subscribed("s")
            await asyncio.to_thread(fixture.command, "publish s 2")
            await asyncio.to_thread(fixture.command, "delete s")
            assert [number_of(await ws.recv()) for _ in range(2)] == [4, 5]
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1000

    asyncio.run(scenario())


def test_websocket_keep_alive_leaves_a_subscription_forwarding_and_a_binary_message_ends_it(fixture):
    async def scenario():
        fixture.command("create s")
        async with connect(fixture.ws_url(), ping_interval=None) as ws:
            await ws.send('{"action":"subscribe","session_id":"s"}')
            assert await ws.recv() == subscribed("s")
            numbers = []
            for _ in range(12):
                # A client library's keep-alive ping, answered, and an
                # unsolicited pong (a heartbeat some clients send instead).
                await asyncio.wait_for(await ws.ping(), WAIT)
                await ws.pong(b"heartbeat")
                await asyncio.to_thread(fixture.command, "publish s 1")
                numbers.append(number_of(await asyncio.wait_for(ws.recv(), WAIT)))
            assert numbers == list(range(numbers[0], numbers[0] + 12))
            await ws.send(b"\x00")
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(ws.recv(), WAIT)
            assert ws.close_code == 1000

    asyncio.run(scenario())


# ---- fixture: lag ---------------------------------------------------------------------

PUBLISHED = 600
BIG = 64 * 1024  # events this large fill the socket buffers long before the channel


class PausedSseClient:
    """An event stream read over a plain socket whose receive buffer is set
    small before it connects (the kernel would otherwise grow it while the
    test reads nothing, letting the server write on in the middle of a burst).
    Decodes the chunked body itself."""

    def __init__(self, port, session_id):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET /api/v1/sessions/{session_id}/stream HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
        self.raw = b""
        head = self._through(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"chunked" in head.lower(), head
        self.body = b""

    def _through(self, marker):
        while marker not in self.raw:
            data = self.sock.recv(256 * 1024)
            assert data, "closed"
            self.raw += data
        at = self.raw.index(marker) + len(marker)
        out, self.raw = self.raw[:at], self.raw[at:]
        return out

    def _exactly(self, count):
        while len(self.raw) < count:
            data = self.sock.recv(256 * 1024)
            assert data, "closed"
            self.raw += data
        out, self.raw = self.raw[:count], self.raw[count:]
        return out

    def frames_until(self, done):
        frames = []
        while not done(frames):
            size = int(self._through(b"\r\n")[:-2], 16)
            self.body += self._exactly(size)
            assert self._exactly(2) == b"\r\n"
            more, self.body = split_frames(self.body)
            frames += more
        return frames

    def close(self):
        self.sock.close()


def test_sse_reader_that_falls_behind_gets_the_last_256_without_a_marker_and_goes_on(fixture):
    fixture.command("create s")
    client = PausedSseClient(fixture.port, "s")
    try:
        fixture.wait_for_receivers("s", 1)
        # The reader is paused: nothing is read while the events go out.
        assert fixture.command(f"publish s {PUBLISHED} {BIG}") == "ok"
        frames = client.frames_until(events_up_to(PUBLISHED))
        numbers = [number_of(frame) for frame in frames if frame != ":"]
        # What went out before the reader stopped, then a gap, then the 256
        # events the channel holds. The kernel keeps taking a little of an
        # unread socket while the burst goes on, so the server may write (and
        # skip) a few times during it: the gaps all lie before the last 256.
        assert numbers[0] == 1
        assert numbers == sorted(set(numbers))
        assert numbers[-256:] == list(range(PUBLISHED - 255, PUBLISHED + 1))
        assert len(numbers) < PUBLISHED
        # No marker of the gap, and the stream goes on.
        fixture.command(f"publish s 1 {BIG}")
        assert [number_of(frame) for frame in client.frames_until(events_up_to(PUBLISHED + 1))] == [PUBLISHED + 1]
    finally:
        client.close()


def test_websocket_reader_that_falls_behind_is_told_how_many_it_missed(fixture):
    async def scenario():
        fixture.command("create s")
        async with connect(fixture.ws_url(), ping_interval=None, max_size=None) as ws:
            await ws.send('{"action":"subscribe","session_id":"s"}')
            assert await ws.recv() == subscribed("s")
            await asyncio.to_thread(fixture.command, f"publish s {PUBLISHED} {BIG}")
            received, skipped, last = 0, 0, 0
            while last < PUBLISHED:
                message = await ws.recv()
                if message.startswith('{"event":"lagged"'):
                    skipped += json.loads(message)["skipped"]
                    continue
                number = number_of(message)
                assert number > last
                last = number
                received += 1
            assert skipped > 0
            assert received + skipped == PUBLISHED
            await asyncio.to_thread(fixture.command, "publish s 1")
            assert number_of(await ws.recv()) == PUBLISHED + 1

    asyncio.run(scenario())


# ---- fixture: many subscribers, the Origin screen, idle streams ---------------------------

def test_fifty_sse_and_fifty_websocket_subscribers_each_get_every_event_in_order(fixture):
    count, events = 50, 200

    async def sse(client):
        async with client.stream("GET", fixture.stream_url("s")) as response:
            ready.release()
            frames = await SseReader(response.aiter_raw()).frames_until(events_up_to(events))
            return [number_of(frame) for frame in frames if frame != ":"]

    async def websocket():
        async with connect(fixture.ws_url(), ping_interval=None) as ws:
            await ws.send('{"action":"subscribe","session_id":"s"}')
            assert await ws.recv() == subscribed("s")
            ready.release()
            return [number_of(await ws.recv()) for _ in range(events)]

    async def scenario():
        fixture.command("create s")
        limits = httpx.Limits(max_connections=count)
        async with httpx.AsyncClient(timeout=WAIT, limits=limits) as client:
            tasks = [asyncio.create_task(sse(client)) for _ in range(count)]
            tasks += [asyncio.create_task(websocket()) for _ in range(count)]
            for _ in range(2 * count):
                await asyncio.wait_for(ready.acquire(), WAIT)
            await asyncio.to_thread(fixture.wait_for_receivers, "s", 2 * count)
            await asyncio.to_thread(fixture.command, f"publish s {events}")
            results = await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
        assert all(numbers == list(range(1, events + 1)) for numbers in results)

    ready = asyncio.Semaphore(0)
    asyncio.run(scenario())


@pytest.mark.parametrize("origin", ["http://evil.example", "null", "http://127.0.0.1:1"])
def test_a_foreign_origin_gets_neither_stream(fixture, origin):
    fixture.command("create s")
    answer = httpx.get(fixture.stream_url("s"), headers={"Origin": origin}, timeout=WAIT)
    assert answer.status_code == 403

    async def upgrade():
        with pytest.raises(InvalidStatus) as refused:
            async with connect(fixture.ws_url(), origin=origin, ping_interval=None):
                pass
        assert refused.value.response.status_code == 403

    asyncio.run(upgrade())
    assert fixture.command("receivers s") == "receivers 0"


def test_health_answers_while_more_idle_streams_of_each_kind_than_workers_are_open(fixture):
    count = 2 * (os.cpu_count() or 1) + 1

    async def scenario():
        fixture.command("create s")
        async with contextlib.AsyncExitStack() as stack:
            limits = httpx.Limits(max_connections=count + 1)
            client = await stack.enter_async_context(httpx.AsyncClient(timeout=WAIT, limits=limits))
            for _ in range(count):
                await stack.enter_async_context(client.stream("GET", fixture.stream_url("s")))
                ws = await stack.enter_async_context(connect(fixture.ws_url(), ping_interval=None))
                await ws.send('{"action":"subscribe","session_id":"s"}')
                assert await ws.recv() == subscribed("s")
            await asyncio.to_thread(fixture.wait_for_receivers, "s", 2 * count)
            health = await client.get(fixture.url("/api/v1/health"))
            assert health.status_code == 200
            assert health.json()["status"] == "ok"

    asyncio.run(scenario())


# ---- fixture: stalled subscribers pay ---------------------------------------------------

LIVE_BUDGET = 1024 * 1024  # the fixture's live account: 16 events of BIG
STALL_EVENTS = 60          # enough to fill every buffer of a stalled client and the account


def live_account(fixture):
    """(bytes the live account holds, streams stalled now)."""
    held, stalls = fixture.command("live").removeprefix("live ").split()
    return int(held), int(stalls)


def wait_for_live(fixture, condition):
    deadline = time.monotonic() + WAIT
    while not condition(*(now := live_account(fixture))):
        assert time.monotonic() < deadline, now
        time.sleep(0.01)
    return now


def next_numbers(reader):
    """The numbers of the events a reader gets next, keep-alives aside."""
    frames = reader.frames_until(lambda frames: any(frame != ":" for frame in frames))
    return [number_of(frame) for frame in frames if frame != ":"]


def small_receive_buffer_socket(port):
    """A socket that will read nothing: with its receive buffer set small
    before it connects, the server's writes stall after a few events."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(WAIT)
    sock.connect(("127.0.0.1", port))
    return sock


def ends_its_connection(sock):
    """Reads what is left until the server ends the connection (a reset or
    an orderly end); a timeout fails."""
    try:
        while sock.recv(1 << 16):
            pass
    except ConnectionResetError:
        pass
    sock.close()


class StalledSse:
    def __init__(self, port, session_id):
        self.sock = small_receive_buffer_socket(port)
        self.sock.sendall(f"GET /api/v1/sessions/{session_id}/stream HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{port}\r\n\r\n".encode())

    def wait_until_ended(self):
        ends_its_connection(self.sock)


class StalledWebSocket:
    def __init__(self, port, session_id):
        self.sock = small_receive_buffer_socket(port)
        self.sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        payload = json.dumps({"action": "subscribe", "session_id": session_id}).encode()
        mask = b"\x01\x02\x03\x04"
        masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def wait_until_ended(self):
        ends_its_connection(self.sock)


class StalledHttp2Stream:
    """An event stream on HTTP/2 whose client reads the connection but never
    opens the stream's flow-control window again; the connection itself must
    go on once the stream is reset."""

    def __init__(self, port, session_id):
        from test_http2 import RawH2
        self.peer = RawH2(port)
        self.peer.open()
        self.peer.send(self.peer.request_headers(1, path=f"/api/v1/sessions/{session_id}/stream"))

    def wait_until_ended(self):
        from hyperframe.frame import GoAwayFrame, HeadersFrame, RstStreamFrame, WindowUpdateFrame
        frames = self.peer.frames(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
        assert isinstance(frames[-1], RstStreamFrame), frames[-5:]
        assert not any(isinstance(f, GoAwayFrame) for f in frames), frames[-5:]
        # The stream's data spent the connection's window too: opened again,
        # another request on the same connection is answered.
        self.peer.send(WindowUpdateFrame(0, 1 << 20), self.peer.request_headers(3))
        answer = self.peer.frames(lambda f: isinstance(f, (HeadersFrame, GoAwayFrame)) and f.stream_id in (0, 3))
        assert isinstance(answer[-1], HeadersFrame), answer[-5:]
        self.peer.sock.close()


@pytest.mark.parametrize("stalled_kind", [StalledSse, StalledWebSocket, StalledHttp2Stream],
                         ids=["sse over http/1.1", "websocket", "sse over http/2"])
def test_a_stalled_subscriber_is_ended_while_one_that_keeps_up_gets_every_event(home, stalled_kind):
    if not FIXTURE:
        pytest.skip("MORVA_STREAM_FIXTURE is not set (`make pytest` sets it)")
    fixture = FixtureServer(home, ["--live-budget", str(LIVE_BUDGET)])
    stalled = keeper = None
    try:
        fixture.command("create s")
        stalled = stalled_kind(fixture.port, "s")
        fixture.wait_for_receivers("s", 1)
        keeper = PausedSseClient(fixture.port, "s")
        fixture.wait_for_receivers("s", 2)
        numbers = []
        for _ in range(STALL_EVENTS):
            assert fixture.command(f"publish s 1 {BIG}") == "ok"
            numbers += next_numbers(keeper)
            # What the stalled stream holds, the frame it writes included,
            # stays within the account once it has been counted.
            wait_for_live(fixture, lambda held, stalls: held <= LIVE_BUDGET)
        assert numbers == list(range(1, STALL_EVENTS + 1))
        fixture.wait_for_receivers("s", 1)
        stalled.wait_until_ended()
        # Nothing stays counted for the one that left, nor for the keeper.
        wait_for_live(fixture, lambda held, stalls: held == 0 and stalls == 0)
        fixture.command(f"publish s 1 {BIG}")
        assert next_numbers(keeper) == [STALL_EVENTS + 1]
    finally:
        if keeper:
            keeper.close()
        fixture.stop()


# ---- shutdown ---------------------------------------------------------------------

def raw_websocket(port):
    """A WebSocket client on a plain socket that subscribes to "s" and then
    reads nothing, so what the server sends piles up in the socket buffers."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 101")
    payload = b'{"action":"subscribe","session_id":"s"}'
    mask = os.urandom(4)
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    return sock


def test_fixture_stops_within_seven_seconds_while_a_websocket_client_reads_nothing(fixture, home):
    fixture.command("create s")
    sock = raw_websocket(fixture.port)
    try:
        fixture.wait_for_receivers("s", 1)
        fixture.command(f"publish s 400 {BIG}")
        begun = time.monotonic()
        fixture.process.send_signal(signal.SIGINT)
        assert [fixture.line() for _ in range(3)] == SHUTDOWN
        # Accepted while the drain waits for the stuck socket: the last save
        # pass, after the drain, still writes it.
        assert fixture.command("create late") == "ok"
        assert fixture.process.wait(timeout=WAIT) == 0
        assert time.monotonic() - begun < 7
    finally:
        sock.close()
    assert sorted(path.name for path in (home / ".morva" / "sessions").iterdir()) == ["late.json", "s.json"]


def server_frames(sock):
    """The frames a server sends on a raw WebSocket, as (fin, opcode,
    payload), until its close frame; fails on anything malformed."""
    data = b""
    while True:
        while True:
            if len(data) >= 2:
                assert data[1] & 0x80 == 0, "a server frame is never masked"
                length, start = data[1] & 0x7F, 2
                if length == 126:
                    length, start = int.from_bytes(data[2:4], "big"), 4
                elif length == 127:
                    length, start = int.from_bytes(data[2:10], "big"), 10
                if len(data) >= start + length:
                    break
            chunk = sock.recv(1 << 20)
            assert chunk, "the connection ended before a close frame"
            data += chunk
        fin, opcode, payload = bool(data[0] & 0x80), data[0] & 0x0F, data[start:start + length]
        assert data[0] & 0x70 == 0, "no extension bits"
        data = data[start + length:]
        yield fin, opcode, payload
        if opcode == 0x8:
            return


def test_a_ping_while_a_message_waits_for_the_socket_leaves_every_frame_whole(fixture):
    # The client reads nothing while large events fill the socket buffers, so
    # the server is in the middle of a message when the ping arrives; its pong
    # must come between whole messages. The binary message after it ends the
    # task with close 1000.
    fixture.command("create s")
    sock = raw_websocket(fixture.port)
    try:
        fixture.wait_for_receivers("s", 1)
        fixture.command(f"publish s 400 {BIG}")
        mask = os.urandom(4)
        sock.sendall(bytes([0x89, 0x80 | 1]) + mask + bytes([ord("p") ^ mask[0]]))
        sock.sendall(bytes([0x82, 0x80 | 1]) + mask + bytes([ord("b") ^ mask[0]]))
        messages, pongs, message, close = [], [], None, None
        for fin, opcode, payload in server_frames(sock):
            if opcode in (0x8, 0x9, 0xA):
                assert fin, "control frames are never fragmented"
                if opcode == 0xA:
                    pongs.append(payload)
                else:
                    close = payload
                continue
            if opcode == 0x1:
                assert message is None, "a new message inside another"
                message = payload
            else:
                assert opcode == 0x0 and message is not None, f"opcode {opcode:#x} outside a message"
                message += payload
            if fin:
                messages.append(message.decode())
                message = None
        assert message is None
        assert messages[0] == subscribed("s")
        numbers = [number_of(text) for text in messages[1:] if not text.startswith('{"event":"lagged"')]
        assert numbers and numbers == sorted(numbers)
        assert pongs == [b"p"]
        assert close[:2] == (1000).to_bytes(2, "big")
    finally:
        sock.close()


def test_ctrl_c_through_serve_ends_open_streams_cleanly(servers, home):
    write_session(home / ".morva" / "sessions", "kept")
    port = free_window()
    server = servers(home, serve_script(port))
    assert server.wait_for_port() == port
    server.wait_for(r"<time> Morva server started on .*")

    async def scenario():
        async with httpx.AsyncClient(timeout=WAIT) as client:
            async with client.stream("GET", f"http://127.0.0.1:{port}/api/v1/sessions/kept/stream") as response:
                assert response.status_code == 200
                async with connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None) as ws:
                    await ws.send('{"action":"subscribe","session_id":"kept"}')
                    assert await ws.recv() == subscribed("kept")
                    begun = time.monotonic()
                    server.ctrl_c()
                    # A clean end: the last chunk arrives (httpx raises on a cut body).
                    assert b"".join([chunk async for chunk in response.aiter_raw()]) == b""
                    with pytest.raises(ConnectionClosed):
                        await ws.recv()
                    assert ws.close_code == 1001
                    assert time.monotonic() - begun < 5

    asyncio.run(scenario())
    assert server.finish() == 0, server.stderr()
    assert server.lines == (start_lines(port) + ["Loaded 1 historical sessions"] + banner(port) + SHUTDOWN
                            + ["serve returned None"])


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_stop_serve_as_ctrl_c_does(servers, home, stop):
    sessions = home / ".morva" / "sessions"
    write_session(sessions, "kept")
    port = free_window()
    server = servers(home, serve_script(port))
    assert server.wait_for_port() == port
    server.wait_for(r"<time> Morva server started on .*")
    server.process.send_signal(stop)
    assert server.finish() == 0, server.stderr()
    assert server.lines == (start_lines(port) + ["Loaded 1 historical sessions"] + banner(port) + SHUTDOWN
                            + ["serve returned None"])
    assert (sessions / "kept.json").read_text().startswith("{\n  ")  # saved again, pretty-printed


def test_serve_bounds_a_silent_socket_at_30_s_and_keeps_an_event_stream_alive(servers, home):
    """The real limits, so this test takes 32 s: a socket that sends nothing is
    closed at 30 s, while an event stream opened at the same moment gets its
    keep-alive frames near 15 s and 30 s and stays open."""
    write_session(home / ".morva" / "sessions", "kept")
    port = free_window()
    server = servers(home, serve_script(port))
    server.wait_for(r"<time> Morva server started on .*")
    silent = socket.create_connection(("127.0.0.1", port), timeout=40)
    closed_after = []

    def watch_silent():
        begun = time.monotonic()
        assert silent.recv(1) == b""
        closed_after.append(time.monotonic() - begun)

    watcher = threading.Thread(target=watch_silent)
    watcher.start()
    with httpx.Client(timeout=40) as client:
        with client.stream("GET", f"http://127.0.0.1:{port}/api/v1/sessions/kept/stream") as response:
            begun = time.monotonic()
            keep_alives = []
            rest = b""
            for chunk in response.iter_raw():
                frames, rest = split_frames(rest + chunk)
                keep_alives += [time.monotonic() - begun for frame in frames if frame == ":"]
                if len(keep_alives) == 2:
                    break
    watcher.join(timeout=40)
    silent.close()
    assert 14 <= keep_alives[0] <= 17 and 29 <= keep_alives[1] <= 32.5, keep_alives
    assert closed_after and 29 <= closed_after[0] <= 33, closed_after
    server.ctrl_c()
    assert server.finish() == 0
