"""Cleartext HTTP/2 with prior knowledge beside HTTP/1.1 on the server's one port:
the same answers, the same Host and Origin screen, and a connection that holds up
against hostile peers (raw frames built with hyperframe and hpack).

Every server is `serve(0)` in a process of its own with a fresh HOME."""

import asyncio
import concurrent.futures
import json
import os
import signal
import shutil
import socket
import struct
import subprocess
import time

import httpx
import pytest
from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

WAIT = 30  # seconds any one step may take

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PROTOCOL_ERROR, FRAME_SIZE_ERROR, ENHANCE_YOUR_CALM = 0x1, 0x6, 0xB


@pytest.fixture
def server(live_server):
    return live_server()


def h2_client(server, **options):
    return httpx.Client(http1=False, http2=True, base_url=server.base, timeout=WAIT, **options)


def h1_client(server):
    return httpx.Client(base_url=server.base, timeout=WAIT)


# ---- the same answers as HTTP/1.1 ---------------------------------------------------

@pytest.mark.parametrize("method,path,headers,status", [
    ("GET", "/api/v1/health/readiness", {}, 200),
    ("GET", "/api/v1/no-such-route", {}, 404),
    ("POST", "/api/v1/health", {}, 405),
    ("GET", "/api/v1/health", {"Origin": "http://evil.example"}, 403),
    ("OPTIONS", "/api/v1/health", {"Origin": "http://evil.example", "Access-Control-Request-Method": "GET"}, 403),
])
def test_answers_equal_http1_byte_for_byte(server, method, path, headers, status):
    with h1_client(server) as one, h2_client(server) as two:
        first = one.request(method, path, headers=headers)
        second = two.request(method, path, headers=headers)
    assert second.http_version == "HTTP/2"
    assert (second.status_code, second.content) == (first.status_code, first.content) == (status, first.content)
    for name in ("content-type", "allow", "vary", "access-control-allow-origin"):
        assert second.headers.get(name) == first.headers.get(name), name


def test_health_routes_and_head_over_http2(server):
    with h2_client(server) as client:
        health = client.get("/api/v1/health")
        status = client.get("/api/v1/status")
        head = client.head("/api/v1/status")
    assert health.http_version == "HTTP/2"
    assert health.json()["status"] == "ok" and health.json()["requests"] == 1
    assert status.json()["requests"] == 1 and status.json()["version"] == "0.3.0"
    assert head.status_code == 200 and head.content == b""
    assert int(head.headers["content-length"]) == len(status.content)


def test_own_origin_preflight_is_answered(server):
    with h1_client(server) as one, h2_client(server) as two:
        headers = {"Origin": server.base, "Access-Control-Request-Method": "POST"}
        first = one.options("/api/v1/health", headers=headers)
        second = two.options("/api/v1/health", headers=headers)
    assert second.status_code == first.status_code
    assert second.headers.get("access-control-allow-origin") == first.headers.get("access-control-allow-origin")


def test_foreign_authority_is_refused(server):
    with h2_client(server) as client:
        answer = client.get("/api/v1/health", headers={"Host": "evil.example"})
    assert answer.status_code == 403


def test_two_hundred_concurrent_requests_on_one_connection_beside_http1_clients(server):
    # The HTTP/2 side from one event loop: httpx's HTTP/2 connection shared by
    # threads can stall on its own, which would say nothing about the server.
    async def two_hundred_streams():
        async with httpx.AsyncClient(http1=False, http2=True, base_url=server.base, timeout=WAIT) as two:
            return await asyncio.gather(*[two.get("/api/v1/health/readiness") for _ in range(200)])

    with h1_client(server) as one, concurrent.futures.ThreadPoolExecutor(16) as pool:
        h1_pending = [pool.submit(one.get, "/api/v1/health/readiness") for _ in range(50)]
        h2_answers = asyncio.run(two_hundred_streams())
        h1_answers = [pending.result() for pending in h1_pending]
    assert {a.status_code for a in h2_answers + h1_answers} == {200}
    assert {a.http_version for a in h2_answers} == {"HTTP/2"}
    assert {a.http_version for a in h1_answers} == {"HTTP/1.1"}


def test_a_short_http1_request_is_answered_without_waiting_for_more_bytes(server):
    # 18 bytes, fewer than the HTTP/2 preface: decided at the first byte.
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as raw:
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = raw.recv(4096)
    assert answer.startswith(b"HTTP/1.0 403 ")  # no Host: refused by the screen


def test_upgrade_h2c_is_answered_as_http1(server):
    answer = httpx.get(server.base + "/api/v1/health/readiness",
                       headers={"Connection": "Upgrade, HTTP2-Settings", "Upgrade": "h2c",
                                "HTTP2-Settings": "AAMAAABkAAQAoAAAAAIAAAAA"}, timeout=WAIT)
    assert answer.status_code == 200 and answer.http_version == "HTTP/1.1"


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_with_prior_knowledge(server):
    done = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-w", "\n%{http_version}",
                           server.base + "/api/v1/health/readiness"], capture_output=True, text=True, timeout=WAIT)
    body, version = done.stdout.rsplit("\n", 1)
    assert version == "2"
    assert body == '{"ready":true,"store":"in_memory","version":"0.3.0"}'


# ---- hostile peers --------------------------------------------------------------------

class RawH2:
    """A hand-driven HTTP/2 client: sends frames as built, reads frames as they come."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.encoder = Encoder()
        self.buffer = b""
        self.closed = False

    def send(self, *frames):
        self.send_bytes(b"".join(f.serialize() if isinstance(f, Frame) else f for f in frames))

    def send_bytes(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            self.closed = True

    def open(self):
        self.send(PREFACE, SettingsFrame(0))

    def request_headers(self, stream_id, extra=(), end_stream=True, path="/api/v1/health/readiness", method="GET"):
        block = self.encoder.encode([(":method", method), (":scheme", "http"), (":path", path),
                                     (":authority", f"127.0.0.1:{self.port}"), *extra])
        frame = HeadersFrame(stream_id, block)
        frame.flags.add("END_HEADERS")
        if end_stream:
            frame.flags.add("END_STREAM")
        return frame

    def frames(self, until, timeout=WAIT):
        """Reads frames until `until(frame)` is true or the connection closes;
        returns them all."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            while len(self.buffer) >= 9:
                header, length = Frame.parse_frame_header(memoryview(self.buffer[:9]))
                if len(self.buffer) < 9 + length:
                    break
                header.parse_body(memoryview(self.buffer[9:9 + length]))
                self.buffer = self.buffer[9 + length:]
                seen.append(header)
                if until(header):
                    return seen
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                pytest.fail(f"no expected frame within {timeout} s; saw {seen[-5:]!r}")
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            except TimeoutError:
                pytest.fail(f"no expected frame within {timeout} s; saw {seen[-5:]!r}")
            if not chunk:
                self.closed = True
                return seen
            self.buffer += chunk

    def close(self):
        self.sock.close()


def goaway_code(frames):
    codes = [f.error_code for f in frames if isinstance(f, GoAwayFrame)]
    return codes[0] if codes else None


def still_serving(server):
    with h1_client(server) as one, h2_client(server) as two:
        assert one.get("/api/v1/health/readiness").status_code == 200
        assert two.get("/api/v1/health/readiness").status_code == 200


# Attacks on a fresh connection; each returns nothing and leaves the reading
# to the test.

def ping_before_settings(peer):
    peer.send(PREFACE, PingFrame(0, b"12345678"))


def frame_over_the_size_setting(peer):
    peer.open()
    peer.send_bytes(struct.pack(">I", 16385)[1:] + bytes([0x0, 0x0]) + struct.pack(">I", 1) + b"x" * 16385)


def ping_flood(peer):
    peer.open()
    peer.send_bytes(PingFrame(0, b"12345678").serialize() * 100_000)


def rapid_reset(peer):
    peer.open()
    burst = []
    for i in range(10_000):
        stream_id = 2 * i + 1
        burst.append(peer.request_headers(stream_id, end_stream=False).serialize())
        burst.append(RstStreamFrame(stream_id, error_code=0x8).serialize())
    peer.send_bytes(b"".join(burst))


def endless_continuation(peer):
    peer.open()
    headers = peer.request_headers(1)
    headers.flags.discard("END_HEADERS")
    continuation = ContinuationFrame(1, peer.encoder.encode([("x-filler", "a" * 100)])).serialize()
    peer.send(headers)
    peer.send_bytes(continuation * 20_000)


CLOSED = "the connection closed"


@pytest.mark.parametrize("attack,ending", [
    pytest.param(ping_before_settings, PROTOCOL_ERROR, id="a first frame other than SETTINGS is a protocol error"),
    pytest.param(frame_over_the_size_setting, FRAME_SIZE_ERROR, id="a frame over the size setting"),
    pytest.param(ping_flood, CLOSED, id="a ping flood closes the connection"),
    pytest.param(rapid_reset, ENHANCE_YOUR_CALM, id="rapid reset is stopped with GOAWAY ENHANCE_YOUR_CALM"),
    pytest.param(endless_continuation, CLOSED, id="endless CONTINUATION closes the connection"),
])
def test_a_hostile_peer_is_cut_off_and_others_are_still_served(server, attack, ending):
    peer = RawH2(server.port)
    attack(peer)
    if ending == CLOSED:
        peer.frames(lambda f: False)  # read to the end
        assert peer.closed
    else:
        assert goaway_code(peer.frames(lambda f: isinstance(f, GoAwayFrame))) == ending
    peer.close()
    still_serving(server)


def test_a_header_list_over_64_kib_is_refused_on_its_stream_only(server):
    peer = RawH2(server.port)
    peer.open()
    fields = [(f"x-field-{i}", "v" * 90) for i in range(1000)]  # about 100 KiB in all
    block = peer.encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", "/api/v1/health/readiness"),
                                 (":authority", f"127.0.0.1:{server.port}"), *fields])
    first = HeadersFrame(1, block[:16000])
    first.flags.add("END_STREAM")
    rest = [block[i:i + 16000] for i in range(16000, len(block), 16000)]
    frames_out = [first] + [ContinuationFrame(1, piece) for piece in rest]
    frames_out[-1].flags.add("END_HEADERS")
    peer.send(*frames_out)
    refused = peer.frames(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)
    status = [f for f in refused if isinstance(f, HeadersFrame)][-1]
    assert dict(Decoder().decode(status.data))[":status"] == "431"
    # The connection goes on: the next stream is answered.
    peer.send(peer.request_headers(3))
    answered = peer.frames(lambda f: isinstance(f, DataFrame) and f.stream_id == 3 and "END_STREAM" in f.flags)
    assert any(isinstance(f, DataFrame) and b'"ready":true' in f.data for f in answered)
    peer.close()


def test_an_invalid_header_resets_that_stream_only(server):
    peer = RawH2(server.port)
    peer.open()
    peer.send(peer.request_headers(1, extra=[("X-Upper", "1")]))
    reset = peer.frames(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
    assert reset[-1].error_code == PROTOCOL_ERROR
    peer.send(peer.request_headers(3, extra=[("connection", "keep-alive")]))
    reset = peer.frames(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 3)
    assert reset[-1].error_code == PROTOCOL_ERROR
    peer.send(peer.request_headers(5))
    answered = peer.frames(lambda f: isinstance(f, DataFrame) and f.stream_id == 5 and "END_STREAM" in f.flags)
    assert any(isinstance(f, DataFrame) and f.stream_id == 5 for f in answered)
    peer.close()


def test_a_body_over_the_stream_bound_is_refused_while_other_streams_go_on(server):
    with h2_client(server) as client:
        big = client.post("/api/v1/health", content=b"x" * (8 * 1024 * 1024 + 1),
                          headers={"content-type": "application/json"})
        assert big.status_code == 413
        assert client.get("/api/v1/health/readiness").status_code == 200


def test_ctrl_c_says_goaway_and_closes_idle_connections(server):
    peer = RawH2(server.port)
    peer.open()
    peer.send(peer.request_headers(1))
    peer.frames(lambda f: isinstance(f, DataFrame) and f.stream_id == 1 and "END_STREAM" in f.flags)
    server.stop()
    frames = peer.frames(lambda f: False)
    goaway = [f for f in frames if isinstance(f, GoAwayFrame)]
    assert goaway and goaway[0].error_code == 0 and goaway[0].last_stream_id == 1
    assert peer.closed
    assert server.process.returncode == 0
    peer.close()


# ---- event streams over HTTP/2 (the stream fixture) ---------------------------------------

@pytest.fixture
def start_fixture(tmp_path):
    """Starts the stream fixture (with shorter time limits when given)."""
    if not os.environ.get("MORVA_STREAM_FIXTURE"):
        pytest.skip("MORVA_STREAM_FIXTURE is not set (`make pytest` sets it)")
    from test_streams import FixtureServer
    started = []

    def start(*args):
        home = tmp_path / f"fixture-home{len(started)}"
        home.mkdir()
        started.append(FixtureServer(home, args))
        return started[-1]

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def stream_fixture(start_fixture):
    return start_fixture()


def test_event_stream_frames_arrive_as_data_and_end_with_the_session(stream_fixture):
    from test_streams import number_of, split_frames
    stream_fixture.command("create s")
    with httpx.Client(http1=False, http2=True, timeout=WAIT) as client:
        with client.stream("GET", stream_fixture.stream_url("s")) as response:
            assert response.http_version == "HTTP/2"
            assert response.headers["content-type"] == "text/event-stream"
            assert "content-length" not in response.headers
            stream_fixture.wait_for_receivers("s", 1)
            for line in ["publish s 2", "unwritable s", "publish s 1", "delete s"]:
                assert stream_fixture.command(line) == "ok"
            body = b"".join(response.iter_raw())  # END_STREAM once the session is gone
    frames, rest = split_frames(body)
    assert rest == b"" and frames[2] == ""
    assert [number_of(text) for text in frames if text] == [1, 2, 3]


def subscribed_peer(fixture):
    """A raw peer subscribed on stream 1 to the events of a new session "s"."""
    fixture.command("create s")
    peer = RawH2(fixture.port)
    peer.open()
    peer.send(peer.request_headers(1, path="/api/v1/sessions/s/stream"))
    peer.frames(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)
    fixture.wait_for_receivers("s", 1)
    return peer


def test_a_client_reset_ends_the_subscription(stream_fixture):
    peer = subscribed_peer(stream_fixture)
    peer.send(RstStreamFrame(1, error_code=0x8))
    stream_fixture.wait_for_receivers("s", 0)
    # The connection goes on.
    peer.send(peer.request_headers(3))
    peer.frames(lambda f: isinstance(f, DataFrame) and f.stream_id == 3 and "END_STREAM" in f.flags)
    peer.close()


def test_a_stop_ends_event_streams_and_says_goaway(stream_fixture):
    peer = subscribed_peer(stream_fixture)
    stream_fixture.process.send_signal(signal.SIGINT)
    frames = peer.frames(lambda f: False)
    assert any("END_STREAM" in f.flags for f in frames if f.stream_id == 1)
    assert [f.error_code for f in frames if isinstance(f, GoAwayFrame)][:1] == [0]
    assert stream_fixture.process.wait(timeout=WAIT) == 0
    peer.close()


def test_request_bodies_up_to_the_json_bound_are_read(stream_fixture):
    limit = 2_097_152
    body = b'"' + b"x" * (limit - 2) + b'"'
    with httpx.Client(http1=False, http2=True, timeout=WAIT) as client:
        url = stream_fixture.url("/test/echo")
        accepted = client.post(url, content=body, headers={"content-type": "application/json"})
        refused = client.post(url, content=body + b" ", headers={"content-type": "application/json"})
    assert accepted.status_code == 200 and accepted.content == body
    assert refused.status_code == 413


def test_the_hundred_and_first_concurrent_stream_is_refused_and_never_handled(stream_fixture):
    peer = RawH2(stream_fixture.port)
    peer.open()
    peer.frames(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)  # our settings are in force
    peer.send(*[peer.request_headers(2 * i + 1, path="/test/slow") for i in range(101)])
    refused = peer.frames(lambda f: isinstance(f, RstStreamFrame))
    assert refused[-1].stream_id == 201 and refused[-1].error_code in (0x7, PROTOCOL_ERROR)  # REFUSED_STREAM
    deadline = time.monotonic() + WAIT
    while stream_fixture.command("running") != "running 100":
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert stream_fixture.command("release") == "ok"
    ended = peer.frames(lambda f: isinstance(f, DataFrame) and f.stream_id == 199 and "END_STREAM" in f.flags)
    assert stream_fixture.command("peak") == "peak 100"
    peer.close()


def test_rapid_reset_of_slow_requests_never_runs_more_than_the_bound(stream_fixture):
    peer = RawH2(stream_fixture.port)
    peer.open()
    burst = []
    for i in range(2_000):
        burst.append(peer.request_headers(2 * i + 1, path="/test/slow").serialize())
        burst.append(RstStreamFrame(2 * i + 1, error_code=0x8).serialize())
    peer.send_bytes(b"".join(burst))
    peer.frames(lambda f: isinstance(f, GoAwayFrame))
    peak = int(stream_fixture.command("peak").removeprefix("peak "))
    assert peak <= 100
    assert stream_fixture.command("release") == "ok"
    peer.close()
    with httpx.Client(http1=False, http2=True, timeout=WAIT) as client:
        assert client.get(stream_fixture.url("/api/v1/health/readiness")).status_code == 200


def test_silence_and_stalled_bodies_meet_the_time_limits(start_fixture):
    fixture = start_fixture("--header-ms", "300", "--body-ms", "300", "--write-ms", "300")
    silent = RawH2(fixture.port)
    silent.send(PREFACE)  # and never a SETTINGS frame
    started = time.monotonic()
    silent.frames(lambda f: False)
    assert silent.closed and time.monotonic() - started < WAIT
    silent.close()

    stalled = RawH2(fixture.port)
    stalled.open()
    stalled.send(stalled.request_headers(1, path="/test/echo", end_stream=False,
                                         extra=[("content-type", "application/json")]))
    reset = stalled.frames(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
    assert reset[-1].error_code == 0x8  # CANCEL
    # An idle connection with no stream open says GOAWAY after the limit.
    frames = stalled.frames(lambda f: isinstance(f, GoAwayFrame))
    assert [f.error_code for f in frames if isinstance(f, GoAwayFrame)] == [0]
    stalled.close()


# ---- answers nobody reads (the stream fixture with small answer budgets) ---------------

LARGE = 100_000  # bytes of one large answer: well over the 16 KiB that always go
CONNECTION_BUDGET, SERVER_BUDGET = 3 * LARGE, 5 * LARGE


@pytest.fixture
def budget_fixture(start_fixture):
    return start_fixture("--answer-budget", str(SERVER_BUDGET), "--connection-answer-budget", str(CONNECTION_BUDGET))


class StalledPeer(RawH2):
    """A raw peer whose streams start with a window of zero: it reads answer heads
    (not flow-controlled) but no answer body until it opens a stream's window."""

    def __init__(self, port):
        super().__init__(port)
        self.decoder = Decoder()
        self.next_id = 1
        self.status = {}   # stream id -> status of its answer head
        self.body = {}     # stream id -> body bytes received
        self.ended = set()
        self.send(PREFACE, SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}))
        self.read_until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)

    def note(self, frame):
        if isinstance(frame, HeadersFrame):
            self.status[frame.stream_id] = int(dict(self.decoder.decode(frame.data))[":status"])
        elif isinstance(frame, DataFrame):
            self.body[frame.stream_id] = self.body.get(frame.stream_id, b"") + frame.data
        if "END_STREAM" in frame.flags:
            self.ended.add(frame.stream_id)

    def read_until(self, done):
        self.frames(lambda f: self.note(f) or done(f))
        assert not self.closed

    def ask(self, path, count=1, method="GET"):
        ids = list(range(self.next_id, self.next_id + 2 * count, 2))
        self.next_id += 2 * count
        self.send(*[self.request_headers(i, path=path, method=method) for i in ids])
        self.read_until(lambda f: all(i in self.status for i in ids))
        return ids

    def read_whole(self, ids):
        """Opens the windows of `ids` and reads their answers to the end."""
        self.send(*[WindowUpdateFrame(i, window_increment=LARGE) for i in ids],
                  WindowUpdateFrame(0, window_increment=len(ids) * LARGE))
        self.read_until(lambda f: all(i in self.ended for i in ids))
        return [self.body.get(i, b"") for i in ids]


def test_answers_beyond_the_budgets_are_refused_503_while_health_is_answered(budget_fixture):
    large = f"/test/large?bytes={LARGE}"
    first = StalledPeer(budget_fixture.port)
    asked = first.ask(large, count=10)
    held = [i for i in asked if first.status[i] == 200]
    refused = [i for i in asked if first.status[i] == 503]
    assert (len(held), len(refused)) == (CONNECTION_BUDGET // LARGE, 10 - CONNECTION_BUDGET // LARGE)
    # The refusal is the server's usual error, small enough to go out at once.
    # Its own answers fill its budget, and its message says whose they are.
    assert json.loads(first.read_whole(refused[:1])[0])["error"].startswith(
        "this connection's other answers not yet read hold")
    # So is a change on it, before its handler runs (an empty batch would be 400).
    [change] = first.ask("/api/v1/ingest/batch", method="POST")
    assert first.status[change] == 503
    assert json.loads(first.read_whole([change])[0])["error"] == (
        "this connection's answers not yet read fill its answer memory; read them, then retry")
    # Health on the stalled connection itself, and on a connection of its own.
    [health] = first.ask("/api/v1/health")
    assert first.status[health] == 200 and json.loads(first.read_whole([health])[0])["status"] == "ok"

    # A second stalled connection gets the rest of the server's budget; a
    # third nothing large at all, but health all the same.
    second = StalledPeer(budget_fixture.port)
    statuses = [second.status[i] for i in second.ask(large, count=5)]
    assert statuses.count(200) == (SERVER_BUDGET - CONNECTION_BUDGET) // LARGE
    with httpx.Client(http1=False, http2=True, timeout=WAIT) as client:
        assert client.get(budget_fixture.url(large)).status_code == 503
        assert client.get(budget_fixture.url("/api/v1/health")).json()["status"] == "ok"
        # Read to the end, the held answers give their bytes back: they come
        # whole, and a large answer fits again.
        assert first.read_whole(held) == [b'"' + b"x" * (LARGE - 2) + b'"'] * len(held)
        answer = client.get(budget_fixture.url(large))
        assert answer.status_code == 200 and len(answer.content) == LARGE
    first.close()
    second.close()


BATCH = 40  # events of one batch; its answer (about 20 KB) is larger than the 16 KiB that always go


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("held", [
    pytest.param(SERVER_BUDGET - 5_000, id="most of the budget held"),
    # Held by another client: a connection that holds nothing is not refused
    # a change (the refusal before a handler runs is in answer_budget_test).
    pytest.param(SERVER_BUDGET, id="all of it held elsewhere"),
])
def test_a_change_is_never_answered_503_once_applied(start_fixture, http2, held):
    # One unread answer of another connection holds `held` bytes; both budgets
    # as large as the server's.
    fixture = start_fixture("--answer-budget", str(SERVER_BUDGET), "--connection-answer-budget", str(SERVER_BUDGET))
    stalled = StalledPeer(fixture.port)
    [large] = stalled.ask(f"/test/large?bytes={held}")
    assert stalled.status[large] == 200
    events = [{"hookName": "PreToolUse", "sessionId": "batch", "agentId": "agent-1", "toolName": "Bash",
               "payload": {"tool_name": "Bash", "tool_input": {"command": f"echo {i}"}}} for i in range(BATCH)]
    with httpx.Client(http1=not http2, http2=http2, timeout=WAIT) as client:
        answer = client.post(fixture.url("/api/v1/ingest/batch"), json={"events": events})
        # Reads still wait for the unread answer.
        assert client.get(fixture.url(f"/test/large?bytes={LARGE}")).status_code == 503
        stalled.close()
        # Closed, the stalled peer gives its bytes back; then what was stored shows.
        deadline = time.monotonic() + WAIT
        while (kept := client.get(fixture.url("/api/v1/sessions/batch"))).status_code == 503:
            assert time.monotonic() < deadline
        assert answer.status_code == 200 and answer.json()["eventsIngested"] == BATCH
        assert kept.json()["event_count"] == BATCH


def test_an_http1_answer_held_by_a_socket_that_does_not_drain_counts_until_written(start_fixture):
    # Far more than the kernel's buffers on both ends take: most of it stays
    # with the server while the client does not read. The budgets hold it,
    # and not one more like it.
    huge = 32 * 1024 * 1024
    budget_fixture = start_fixture("--answer-budget", str(huge + huge // 2))
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", budget_fixture.port))
    stalled.sendall(f"GET /test/large?bytes={huge} HTTP/1.1\r\nHost: 127.0.0.1:{budget_fixture.port}\r\n\r\n".encode())
    # The answer's head reaching the socket shows it was admitted; asking for
    # a large answer before then could take the budget the huge one needs.
    stalled.settimeout(WAIT)
    assert stalled.recv(12, socket.MSG_PEEK | socket.MSG_WAITALL) == b"HTTP/1.1 200"
    large = budget_fixture.url(f"/test/large?bytes={huge // 2 + 1}")
    with httpx.Client(timeout=WAIT) as client:
        assert client.get(large).status_code == 503  # the huge answer is held
        assert client.get(budget_fixture.url("/api/v1/health")).status_code == 200
        data = b""
        while b"\r\n\r\n" not in data:
            data += stalled.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200")
        received = len(body)
        while received < huge:
            chunk = stalled.recv(1 << 20)
            assert chunk
            received += len(chunk)
        # Written whole, the answer gives its bytes back.
        deadline = time.monotonic() + WAIT
        while client.get(large).status_code != 200:
            assert time.monotonic() < deadline
    stalled.close()
