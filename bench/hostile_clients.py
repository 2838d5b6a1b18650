"""The hostile-client run behind bench/hostile_clients.sh: `serve()` in a
process of its own (a fresh HOME) under clients that cancel handlers while
they run, then the checks a user relies on afterwards.

Scenarios, each on a fresh server:
  resets        4 HTTP/2 connections, each in a loop: a stream posting a
                1.9 MB PreToolUse event of `[[],...]`, reset (CANCEL) 0-300 ms
                after its END_STREAM; 20 streams a connection, then a new one.
  resets-mixed  the same, with 16 HTTP/1.1 posters of small events, deletes,
                list and analysis reads and 4 SSE clients.
  cap           at 256 descriptors, 260 HTTP/2 connections each asking for
                the session list (about 100 KB) with a 4 KiB receive buffer,
                reading nothing.
  stalled-h1    40 HTTP/1.1 connections declaring 8,000,000 bytes of body,
                sending 7,000,000 and then nothing.
  stalled-h2    17 HTTP/2 connections of 2 streams each sending what their
                windows let through of 7.9 MB, then nothing.
  h2-stalled-bodies-posts-at-once
                the settled pattern with the six posts at once, alone.
  round-robin   one HTTP/2 connection of 200 posts of 2 MiB, at most 100 open,
                their frames interleaved (h2load, from Debian's nghttp2-client):
                every one answered 200.
  h2-stalled-bodies-fresh-posts
                the stalled-h2 clients (one connection after another, all 17
                at once, and all 17 at once, each on a thread of its own, with
                the posts 6 s after they stopped; and 20 connections of 100
                such streams), then fresh posts of 1 kB, 200 kB and 2 MB over
                HTTP/1.1 and then HTTP/2, one after another (and, after
                the settled pattern again, all six at once), each timed to
                its answer (not cut at 3 s); with
                --baseline-python, runs of this module and the baseline's
                alternate (2 each, or --runs), side by side: every post 200
                within 3 s, and no kind slower than the baseline's slowest
                (x1.25 + 0.25 s).
  hpack-heads, h1-heads, tricklers, holders, holders-oldest, h2-streams,
  posters-share, parse-small: heads and bodies held, bench/hostile_holders.py
                (each prints its own judgement line).
After each: the server is up, a fresh small post is answered (time printed,
5 s at most; after the stalled ones, posts of 200 kB and 2 MB over HTTP/1.1
and HTTP/2 too), and after a Ctrl+C every event the posters saw acknowledged
is in the saved sessions (read back by a second start on the same HOME).
Exits 1 when a check fails.
"""

import argparse
import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.exceptions
import httpx

from hostile_holders import H2Streams, holder_scenarios
from served import Server as WatchedServer
from served import finish

BANNER = re.compile(r"\s*http://127\.0\.0\.1:(\d+)/?\s*")
LARGE_EVENT_BYTES = 1_900_000
FRESH_POST_LIMIT_SECONDS = 5.0


class Server:
    def __init__(self, home, descriptors=None):
        env = dict(os.environ, HOME=home, NO_COLOR="1")
        env.pop("USERPROFILE", None)

        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", "import _morva_sdk as m; m.serve(0)"], cwd=home, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=limit)
        self.port = None
        for raw in iter(self.process.stdout.readline, b""):
            found = BANNER.fullmatch(raw.decode(errors="replace"))
            if found:
                self.port = int(found.group(1))
                break
        if self.port is None:
            raise SystemExit("the server ended before its banner")
        threading.Thread(target=lambda: self.process.stdout.read(), daemon=True).start()
        self.base = f"http://127.0.0.1:{self.port}"

    def alive(self):
        return self.process.poll() is None

    def ctrl_c(self, timeout=60):
        self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def event(session, hook="Notification", payload=None):
    return {"hookName": hook, "sessionId": session, "agentId": "bench", "agentClass": "claude",
            "toolName": "Bash", "timestamp": int(time.time() * 1000), "payload": payload or {"message": "hi"}}


def large_event_body(session):
    items = (LARGE_EVENT_BYTES - 200) // 3
    text = json.dumps(event(session, "PreToolUse", {"tool_name": "Bash", "tool_input": "@"}))
    return text.replace('"@"', "[" + ",".join(["[]"] * items) + "]").encode()


# ---- HTTP/2 clients ----------------------------------------------------------

def h2_connect(port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def h2_headers(port, method, path, length=None):
    headers = [(":method", method), (":path", path), (":scheme", "http"), (":authority", f"127.0.0.1:{port}")]
    if length is not None:
        headers += [("content-type", "application/json"), ("content-length", str(length))]
    return headers


def h2_pump(sock, conn, timeout):
    """Reads what arrives within `timeout`; False once the connection is gone."""
    sock.settimeout(timeout)
    try:
        data = sock.recv(65536)
    except socket.timeout:
        return True
    except OSError:
        return False
    if not data:
        return False
    try:
        conn.receive_data(data)
    except h2.exceptions.ProtocolError:
        return False
    out = conn.data_to_send()
    if out:
        sock.sendall(out)
    return True


def resetting_connection(port, body, stop):
    """One connection of 20 streams, each sent whole and reset 0-300 ms later."""
    sock, conn = h2_connect(port)
    try:
        for _ in range(20):
            if stop.is_set():
                return
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, h2_headers(port, "POST", "/api/v1/ingest/event", len(body)))
            sent = 0
            while sent < len(body):
                room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
                if room <= 0:
                    if not h2_pump(sock, conn, 1.0) or stop.is_set():
                        return
                    continue
                chunk = body[sent:sent + room]
                sent += len(chunk)
                conn.send_data(stream, chunk, end_stream=sent == len(body))
                sock.sendall(conn.data_to_send())
            until = time.monotonic() + random.uniform(0, 0.3)
            while time.monotonic() < until:
                if not h2_pump(sock, conn, max(0.001, until - time.monotonic())):
                    return
            try:
                conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                sock.sendall(conn.data_to_send())
            except (h2.exceptions.StreamClosedError, OSError):
                pass
    finally:
        sock.close()


def resetters(port, stop):
    body = large_event_body("reset-target")

    def loop():
        while not stop.is_set():
            try:
                resetting_connection(port, body, stop)
            except OSError:
                time.sleep(0.05)

    return [threading.Thread(target=loop, daemon=True) for _ in range(4)]


# ---- HTTP/1.1 load ------------------------------------------------------------

class Acks:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, session):
        with self.lock:
            self.counts[session] = self.counts.get(session, 0) + 1


def poster(base, session, acks, stop):
    with httpx.Client(base_url=base, timeout=30) as client:
        while not stop.is_set():
            try:
                if client.post("/api/v1/ingest/event", json=event(session)).status_code == 200:
                    acks.add(session)
            except httpx.HTTPError:
                pass


def churn(base, stop):
    """Deletes, list and analysis reads on sessions of their own."""
    with httpx.Client(base_url=base, timeout=30) as client:
        n = 0
        while not stop.is_set():
            n += 1
            try:
                client.post("/api/v1/ingest/event", json=event(f"churn-{n % 8}"))
                client.get("/api/v1/sessions")
                client.get(f"/api/v1/sessions/churn-{n % 8}/analysis")
                client.delete(f"/api/v1/sessions/churn-{(n + 4) % 8}")
            except httpx.HTTPError:
                pass


def sse_client(base, session, stop):
    while not stop.is_set():
        try:
            with httpx.Client(base_url=base, timeout=httpx.Timeout(30, read=2)) as client:
                with client.stream("GET", f"/api/v1/sessions/{session}/stream") as answer:
                    for _ in answer.iter_bytes():
                        if stop.is_set():
                            return
        except httpx.HTTPError:
            pass


# ---- checks -------------------------------------------------------------------

def fresh_post(server):
    started = time.monotonic()
    try:
        with httpx.Client(base_url=server.base, timeout=FRESH_POST_LIMIT_SECONDS) as client:
            ok = client.post("/api/v1/ingest/event", json=event("fresh")).status_code == 200
    except httpx.HTTPError:
        ok = False
    return ok, time.monotonic() - started


def saved_counts(home, sessions):
    server = Server(home)
    try:
        with httpx.Client(base_url=server.base, timeout=30) as client:
            rows = client.get("/api/v1/sessions").json()["sessions"]
            counted = {row["id"]: row["pipeline"]["event_count"] for row in rows}
            return {s: counted.get(s) for s in sessions}
    finally:
        server.ctrl_c()


def judged(server, held, post, label):
    """With the load still held: the server is up and `post` is answered;
    then the held sockets close and a Ctrl+C ends the server cleanly."""
    up = server.alive()
    ok, took = post(server) if up else (False, 0.0)
    for sock in held:
        sock.close()
    code = server.ctrl_c() if server.alive() else server.process.returncode
    return {"up": up, label: ok, "exit 0": code == 0}, took


def run_resets(seconds, mixed):
    home = tempfile.mkdtemp(prefix="morva-hostile-")
    server = Server(home)
    stop = threading.Event()
    acks = Acks()
    threads = resetters(server.port, stop)
    if mixed:
        threads += [threading.Thread(target=poster, args=(server.base, f"acked-{i}", acks, stop), daemon=True)
                    for i in range(16)]
        threads += [threading.Thread(target=churn, args=(server.base, stop), daemon=True) for _ in range(2)]
        threads += [threading.Thread(target=sse_client, args=(server.base, f"acked-{i}", stop), daemon=True)
                    for i in range(4)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and server.alive():
        time.sleep(0.5)
    up = server.alive()
    ok, took = fresh_post(server) if up else (False, 0.0)
    stop.set()
    for thread in threads:
        thread.join(timeout=30)
    code = server.ctrl_c() if server.alive() else server.process.returncode
    checks = {"up": up, "fresh post": ok, "exit 0": code == 0}
    if mixed and up:
        counts = saved_counts(home, sorted(acks.counts))
        lost = {s: (acks.counts[s], counts[s]) for s in acks.counts if (counts[s] or 0) < acks.counts[s]}
        checks["acknowledged saved"] = not lost
        print(f"    {sum(acks.counts.values())} acknowledged posts; short sessions: {lost or 'none'}")
    return checks, took


def run_cap():
    home = tempfile.mkdtemp(prefix="morva-hostile-")
    server = Server(home, descriptors=256)
    with httpx.Client(base_url=server.base, timeout=30) as client:
        for i in range(400):
            client.post("/api/v1/ingest/event", json=event(f"listed-session-with-a-longer-name-{i:04d}"))
    held = []
    for _ in range(260):
        try:
            sock, conn = h2_connect(server.port, receive_buffer=4096)
            conn.send_headers(1, h2_headers(server.port, "GET", "/api/v1/sessions"), end_stream=True)
            sock.sendall(conn.data_to_send())
            held.append(sock)
        except OSError:
            pass
    time.sleep(3)  # a post a few seconds later: the held answers are under way by then
    return judged(server, held, fresh_post, "fresh post")


def sized_event_body(session, size):
    text = json.dumps(event(session, "PostToolUse", {"tool_response": "@"}))
    return text.replace('"@"', json.dumps("x" * (size - len(text)))).encode()


def fresh_sized_posts(server):
    """Posts of 200 kB and 2 MB over HTTP/1.1 and HTTP/2: the slowest time, and
    whether all were answered 200 within the limit."""
    slowest, ok = 0.0, True
    for http2 in (False, True):
        for size in (200_000, 2_000_000):
            body = sized_event_body(f"fresh-{size}", size)
            started = time.monotonic()
            try:
                with httpx.Client(base_url=server.base, http1=not http2, http2=http2,
                                  timeout=FRESH_POST_LIMIT_SECONDS) as client:
                    answer = client.post("/api/v1/ingest/event", content=body,
                                         headers={"content-type": "application/json"})
                    ok &= answer.status_code == 200
            except httpx.HTTPError:
                ok = False
            slowest = max(slowest, time.monotonic() - started)
    return ok, slowest


def stalled_h1(port):
    held = []
    head = (f"POST /api/v1/ingest/event HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/json\r\nContent-Length: 8000000\r\n\r\n").encode()
    chunk = b"x" * 1_000_000
    for _ in range(40):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(head)
        sock.settimeout(0.5)
        for _ in range(7):
            try:
                sock.sendall(chunk)
            except (socket.timeout, OSError):
                break  # held back by the server: what is sent so far stays
        held.append(sock)
    return held


def stalled_h2(port):
    held = []
    size = 7_900_000
    for _ in range(17):
        sock, conn = h2_connect(port)
        sent = {}
        for stream in (1, 3):
            conn.send_headers(stream, h2_headers(port, "POST", "/api/v1/ingest/event", size))
            sent[stream] = 0
        sock.sendall(conn.data_to_send())
        until = time.monotonic() + 2.0
        while time.monotonic() < until and any(n < size - 100_000 for n in sent.values()):
            progressed = False
            for stream in sent:
                room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size,
                           size - 100_000 - sent[stream])
                if room > 0:
                    conn.send_data(stream, b"x" * room)
                    sent[stream] += room
                    progressed = True
            sock.sendall(conn.data_to_send())
            if not progressed and not h2_pump(sock, conn, 0.2):
                break
        held.append(sock)
    return held


def stalled_h2_at_once(port, connections=17, quiet=0.1):
    """The stalled-h2 clients all sending at the same time from one loop, a
    slice of each stream in turn as its windows allow, each stopping 100 KB
    short of 7.9 MB; returned once none has sent a byte for `quiet` seconds.
    The fresh posts that follow find the room held by bodies that stopped
    together, none yet behind the pace rule, and the streams that found no
    room still waiting for it."""
    size, short, piece = 7_900_000, 100_000, 256 * 1024
    frame = b"x" * 16_384
    held, selector = [], selectors.DefaultSelector()
    for _ in range(connections):
        sock, conn = h2_connect(port)
        for stream in (1, 3):
            conn.send_headers(stream, h2_headers(port, "POST", "/api/v1/ingest/event", size))
        sock.sendall(conn.data_to_send())
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, conn)
        held.append((sock, conn, {1: 0, 3: 0}))
    last_progress = time.monotonic()
    while time.monotonic() - last_progress < quiet:
        for sock, conn, sent in held:
            for stream in sent:
                budget = piece
                room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size,
                           size - short - sent[stream], budget)
                while room > 0:
                    conn.send_data(stream, frame[:room])
                    sent[stream] += room
                    budget -= room
                    room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size,
                               size - short - sent[stream], budget)
            out = conn.data_to_send()
            if out:
                sock.setblocking(True)  # what the windows let through, all of it
                try:
                    sock.sendall(out)
                except OSError:
                    pass
                sock.setblocking(False)
                last_progress = time.monotonic()
        for key, _ in selector.select(0.001):
            try:
                key.data.receive_data(key.fileobj.recv(65536))  # window updates and settings
            except (BlockingIOError, InterruptedError):
                pass
            except (OSError, h2.exceptions.ProtocolError):
                selector.unregister(key.fileobj)
    selector.close()
    return [sock for sock, _, _ in held]


def stalled_h2_at_once_then(port, settle):
    """stalled_h2_at_once, then `settle` seconds of nothing."""
    held = stalled_h2_at_once(port)
    time.sleep(settle)
    return held


def round_robin(port):
    """200 posts of 2 MiB on one connection, at most 100 open, their frames
    interleaved: h2load (nghttp2's client, which sends the DATA of its open
    streams in turn) paces them as a real client would; a client in Python
    sends too slowly for the 60 s body limit. Answers the status counts."""
    with tempfile.NamedTemporaryFile(suffix=".json") as body:
        body.write(sized_event_body("round-robin", 2 * 1024 * 1024))
        body.flush()
        run = subprocess.run(["h2load", "-c", "1", "-n", "200", "-m", "100", "-d", body.name,
                              "-H", "content-type: application/json",
                              f"http://127.0.0.1:{port}/api/v1/ingest/event"],
                             capture_output=True, text=True, timeout=600)
    found = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", run.stdout)
    took = re.search(r"finished in ([\d.]+\w+)", run.stdout)
    print(f"    h2load finished in {took.group(1) if took else '?'}")
    if not found:
        return {"no answer": 200}
    return {status: int(n) for status, n in zip((200, 300, 400, 500), found.groups()) if int(n)}


def run_stalled(make_holders):
    home = tempfile.mkdtemp(prefix="morva-hostile-")
    server = Server(home)
    held = make_holders(server.port)
    return judged(server, held, fresh_sized_posts, "posts of 200 kB and 2 MB")


def run_round_robin():
    home = tempfile.mkdtemp(prefix="morva-hostile-")
    server = Server(home)
    counts = round_robin(server.port)
    print(f"    answers by class: {counts}")
    up = server.alive()
    ok, took = fresh_post(server) if up else (False, 0.0)
    code = server.ctrl_c() if server.alive() else server.process.returncode
    return {"up": up, "200 answered 200": counts.get(200) == 200, "fresh post": ok, "exit 0": code == 0}, took


FRESH_SIZES = (1_000, 200_000, 2_000_000)
STALLED_FRESH_POST_LIMIT = 3.0  # seconds: a post beside stalled bodies waits a round or two of the pace rule
FRESH_POST_WAIT = 60  # seconds: a slow answer is timed, not cut


def timed_fresh_post(base, http2, size):
    """One fresh post of `size` bytes on a new connection: (kind, status, seconds)."""
    body = sized_event_body(f"fresh-{size}-{'h2' if http2 else 'h1'}", size)
    began = time.monotonic()
    try:
        with httpx.Client(base_url=base, http1=not http2, http2=http2, timeout=FRESH_POST_WAIT) as client:
            status = client.post("/api/v1/ingest/event", content=body,
                                 headers={"content-type": "application/json"}).status_code
    except httpx.HTTPError as error:
        status = type(error).__name__
    return f"{size // 1000} kB {'h2' if http2 else 'h1'}", status, time.monotonic() - began


def timed_fresh_posts(base, together=False):
    """Fresh posts of FRESH_SIZES over HTTP/1.1 and over HTTP/2, each on a new
    connection, one after another or all at once: [(kind, status, seconds)]."""
    kinds = [(http2, size) for http2 in (False, True) for size in FRESH_SIZES]
    if not together:
        return [timed_fresh_post(base, http2, size) for http2, size in kinds]
    times = [None] * len(kinds)

    def one(index, http2, size):
        times[index] = timed_fresh_post(base, http2, size)

    posters = [threading.Thread(target=one, args=(i, *kind)) for i, kind in enumerate(kinds)]
    for poster in posters:
        poster.start()
    for poster in posters:
        poster.join()
    return times


def stalled_fresh_run(python, make_holders, together=False):
    """One server of `python` (watched, killed by its PID past 4 GiB), the
    clients of `make_holders`, then the timed fresh posts (all at once when
    `together`): (times, figures)."""
    server = WatchedServer(python)
    held = []
    try:
        held = make_holders(server.port)
        times = timed_fresh_posts(server.base, together) if not server.gone() else []
        peak = f"peak +{(server.peak - server.idle) / 2**20:.0f} MiB" + \
               (f", {server.killed_text()}" if server.killed else "")
        return times, peak
    finally:
        for sock in held:
            sock.close()
        finish(server)


def stalled_h2_settled(port, settle=6.0):
    """The stalled-h2 clients each on a thread of its own, sending 7.9 MB in
    16 KiB frames as their windows allow for up to 20 s (the bodies that
    waited for room send theirs once the first ones are ended), then nothing;
    returned `settle` seconds after the last of them stopped."""
    streams = H2Streams(port, 17, 2, send=7_900_000, seconds=20.0)
    time.sleep(settle)
    return streams.sockets


# The stalled-h2 clients as they come one after another (each given up to 2 s,
# so that the pace rule has ended the first ones before the posts), all at
# once (the posts arrive while the room is held by bodies not yet behind),
# and all at once with the posts 6 s after the last of them stopped; then 20
# connections of 100 such streams, most of them waiting for room behind the
# stalled ones of their own connection.
STALL_PATTERNS = (("one after another", stalled_h2, False), ("all at once", stalled_h2_at_once, False),
                  ("at once, posts 6 s later", stalled_h2_settled, False),
                  ("at once, six posts at once 6 s later", stalled_h2_settled, True),
                  ("all at once from one loop, six posts at once 6 s later",
                   lambda port: stalled_h2_at_once_then(port, 6.0), True),
                  ("20 connections of 100 streams", lambda port: H2Streams(port, 20, 100, send=7_900_000).sockets,
                   False))


def run_stalled_fresh_posts(python, baseline, runs, patterns=STALL_PATTERNS):
    """For each stall pattern, runs of this module and the baseline's in turn
    (which goes first alternating), each printed; then the slowest of each
    kind side by side. Judged: every post of this module 200 within 3 s, and
    no kind slower than the baseline's slowest x1.25 + 0.25 s."""
    labels = [("this", python)] + ([("baseline", baseline)] if baseline else [])
    # The client's first connection of each protocol costs its imports and
    # contexts: paid before any post is timed.
    for http2 in (False, True):
        httpx.Client(http1=not http2, http2=http2).close()
    ok, no_slower, slowest_of_all = True, True, 0.0
    for pattern, make_holders, together in patterns:
        print(f"    stalled {pattern}:")
        slowest = {label: {} for label, _ in labels}
        for run in range(runs):
            for label, interpreter in labels if run % 2 == 0 else labels[::-1]:
                times, peak = stalled_fresh_run(interpreter, make_holders, together)
                if label == "this":
                    ok &= len(times) == 2 * len(FRESH_SIZES) and \
                          all(status == 200 and took <= STALLED_FRESH_POST_LIMIT for _, status, took in times)
                for kind, _, took in times:
                    slowest[label][kind] = max(slowest[label].get(kind, 0.0), took)
                print(f"      {label:8s} run {run + 1}: " +
                      ", ".join(f"{kind} {status} {took:.2f} s" for kind, status, took in times) + f"; {peak}",
                      flush=True)
        for label, _ in labels:
            print(f"      slowest {label:8s} " +
                  "  ".join(f"{kind} {took:.2f} s" for kind, took in slowest[label].items()))
        if baseline:
            no_slower &= all(took <= slowest["baseline"].get(kind, 0.0) * 1.25 + 0.25
                             for kind, took in slowest["this"].items())
        slowest_of_all = max([slowest_of_all, *slowest["this"].values()])
    checks = {f"fresh posts 200 within {STALLED_FRESH_POST_LIMIT:.0f} s": ok}
    if baseline:
        checks["no slower than the baseline"] = no_slower
    return checks, slowest_of_all


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", type=float, nargs="?", default=60)
    parser.add_argument("--baseline-python", default="",
                        help="an interpreter whose _morva_sdk is measured beside this one's")
    parser.add_argument("--runs", type=int, default=2, help="runs of each module in the side-by-side scenarios")
    parser.add_argument("--only", default="resets,resets,resets-mixed,cap,stalled-h1,stalled-h2,"
                        "h2-stalled-bodies-fresh-posts,round-robin,"
                        + ",".join(name for name, _ in holder_scenarios(sys.executable)))
    args = parser.parse_args()
    # Each server runs in its own home folder: a relative path would name
    # another interpreter there.
    if os.sep in args.baseline_python:
        args.baseline_python = os.path.abspath(args.baseline_python)
    failed = False
    held = dict(holder_scenarios(sys.executable))
    for name in args.only.split(","):
        if name in held:
            # Heads and bodies held (bench/hostile_holders.py): one judgement line each.
            failed |= not held[name](name)
            continue
        if name == "cap":
            checks, took = run_cap()
        elif name == "stalled-h1":
            checks, took = run_stalled(stalled_h1)
        elif name == "stalled-h2":
            checks, took = run_stalled(stalled_h2)
        elif name == "h2-stalled-bodies-fresh-posts":
            checks, took = run_stalled_fresh_posts(sys.executable, args.baseline_python, args.runs)
        elif name == "h2-stalled-bodies-posts-at-once":
            checks, took = run_stalled_fresh_posts(sys.executable, args.baseline_python, args.runs,
                                                   [p for p in STALL_PATTERNS if p[2]])
        elif name == "round-robin":
            checks, took = run_round_robin()
        else:
            checks, took = run_resets(args.seconds, mixed=name == "resets-mixed")
        verdict = "ok" if all(checks.values()) else "FAILED"
        failed |= verdict != "ok"
        print(f"  {name:14s} {verdict:6s} fresh post {took:.2f} s  {checks}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
