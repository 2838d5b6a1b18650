"""Readers that hold answers open, slow or not at all, and reads whose answer
is larger than the answer budgets, through `_morva_sdk.serve()` (the run of
bench/hostile_readers.sh). Each scenario runs in a server of its own
(bench/served.py: a fresh home, its resident set watched and the server
killed by its PID past MORVA_BENCH_KILL_MIB) and prints one judgement line.

Stalled readers (each: not killed, peak under 1.5 GiB above the idle server;
the data they read posted first, its level printed as "loaded"):
  h2-window-readers   a session of 1,000 small events (its audit trail about
                      271 KB); 500 HTTP/2 connections of 100 streams each
                      asking for that /audit, SETTINGS_INITIAL_WINDOW_SIZE 1
                      and never a WINDOW_UPDATE, held 30 s;
  h2-window-large     the same, 30 connections x 100 streams, on a session of
                      250 events of a 1.9 MB command (a 475 MB audit trail);
  h1-unread-readers   1,500 HTTP/1.1 GETs of that session's /audit that read
                      nothing (4 KiB receive buffer), held 30 s.
Slow readers, for 30 s: round after round, 250 events of a 1.9 MB command
posted into a new session, then readers of it that take 2 KB every 3 s
(not killed, peak under 1.5 GiB above idle):
  slow-readers-h1       2 HTTP/1.1 readers of /audit a round;
  slow-readers-h2       1 HTTP/2 reader of /audit a round (its stream's
                        window opened 2 KB at a time);
  slow-readers-deleted  2 HTTP/1.1 readers a round, the session deleted once
                        they have their first bytes and posted again in the
                        next round under the same id;
  slow-readers-analysis 2 HTTP/1.1 readers of /analysis a round.
The list of a changing store:
  list-readers-changing 100,000 sessions; 200 HTTP/1.1 readers of
                        GET /api/v1/sessions that read nothing (4 KiB receive
                        buffer), opened 50 ms apart while a session is
                        created every 10 ms: peak under 512 MiB above the
                        filled store; the Ctrl+C's save and the second start's
                        load are timed (printed, not judged).
Reads larger than a budget, on an idle server, each answer read over
HTTP/1.1 and HTTP/2 (answered 200, the same bytes on both protocols and,
given a baseline interpreter, the same bytes as its module answers):
  large-analysis-260k   GET .../analysis of 50 prompts of 260,000 bytes;
  large-analysis-1.9m   GET .../analysis of 14 prompts of 1.9 MB;
  large-analytics       GET /api/v1/analytics/{tokens,costs,health} over
                        25,000 sessions of 1,000-byte ids;
  large-reads-idle      the three above.
Beside the baseline (only with one):
  read-times            this module's server and the baseline's, each holding
                        the 475 MB session and 10,000 others: the median of 5
                        reads of its /audit and of the session list, taken in
                        turn; each within x1.25 of the baseline's.
Every stalled, slow and list scenario also posts a fresh 1 kB and a fresh
200 kB event every second over new HTTP/1.1 connections, each to be answered
200 within 1 s (the slowest printed), beside an agent's small posts; after
a Ctrl+C a second start on the same home must hold every acknowledged event.
An analysis states the session's duration up to now: those two members are
left out of every comparison (its sha256 is of the rest).

Usage: hostile_readers.py SERVER_PYTHON [--only a,b] [--baseline-python PYTHON]
(the names of scenarios or groups: stalled, slow, list, large-reads-idle;
all of them when none is given, read-times only with a baseline).
"""

import argparse
import hashlib
import http.client
import os
import re
import socket
import sys
import threading
import time

import httpx

from hostile_holders import (DATA, END_HEADERS, GOAWAY, HEADERS, PREFACE, RST_STREAM, SETTINGS, Held,
                             Load, connect, frame, literal_indexed_name, take_frames)
from memory_readers import STALLED_RECEIVE_BUFFER, command_event, fill_sessions
from served import (FIXED_TIMESTAMP_MS, MIB, WAIT, Acks, Probe, Server, event_body, finish, judge, post, post_all,
                    raise_descriptor_limit, sized_body, wait_for)

END_STREAM = 0x1
WINDOW_UPDATE = 0x8
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
HELD_SECONDS = 30           # how long stalled readers are held once all are open
PROBE_LIMIT = 1.0           # seconds a fresh post may take, whatever the readers do
LARGE_EVENTS = 250          # of a 1.9 MB command: a 475 MB session
AUDIT = "/api/v1/sessions/{id}/audit"
ANALYSIS = "/api/v1/sessions/{id}/analysis"


def fresh_posts(port):
    """A fresh 1 kB and a fresh 200 kB post, each on a new HTTP/1.1
    connection (Probe sends)."""
    sends = []
    for size in (1000, 200_000):
        session = f"fresh-{size // 1000}k"
        body = sized_body(session, size)
        sends.append((f"{size // 1000} kB", session, lambda body=body: post(port, body)[0]))
    return sends


def probe(load):
    """The fresh posts of every second beside a scenario's clients."""
    return load.add(Probe(load.server, load.acks, PROBE_LIMIT, fresh_posts(load.server.port), pause=1.0))


SMALL_MESSAGE = 180  # characters: an audit trail entry of about 271 bytes


def fill_small(load, session, count=1000):
    """`count` small notifications into `session`, in order."""
    post_all(load.server, ((session, event_body(session, payload={"message": f"{i:04d} " + "m" * (SMALL_MESSAGE - 5)},
                                                timestamp=FIXED_TIMESTAMP_MS + i)) for i in range(count)),
             load.acks, clients=1)


def fill_large(server, acks, session, clients=4):
    """LARGE_EVENTS events of a 1.9 MB command into `session`; answers how
    many were not answered 200."""
    return post_all(server, ((session, command_event(session, i)) for i in range(LARGE_EVENTS)), acks,
                    clients=clients)


def answer_size(port, path):
    """(status, bytes) of one GET over HTTP/1.1, read to its end."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        size = 0
        while chunk := answer.read(1 << 20):
            size += len(chunk)
        return answer.status, size
    finally:
        connection.close()


# ---- stalled readers -------------------------------------------------------

def window_readers_bytes(port, path, streams):
    """Preface, SETTINGS_INITIAL_WINDOW_SIZE 1 and `streams` GETs of `path`:
    the server may send one byte of each answer and no more."""
    settings = frame(SETTINGS, 0, 0, SETTINGS_INITIAL_WINDOW_SIZE.to_bytes(2, "big") + (1).to_bytes(4, "big"))
    block = b"\x82\x86" + literal_indexed_name(1, f"127.0.0.1:{port}") + literal_indexed_name(4, path)
    heads = b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 2 * n + 1, block) for n in range(streams))
    return PREFACE + settings + heads


def unread_get(port, path):
    """An HTTP/1.1 GET whose client reads nothing, its receive buffer small:
    what the answer does not fit there waits in the server."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STALLED_RECEIVE_BUFFER)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return sock


def open_all(load, count, open_one, openers=8):
    """`count` clients made by `open_one()` (a socket) on `openers` threads;
    answers (sockets, how many could not be opened)."""
    lock, opened, refused = threading.Lock(), [], [0]
    left = [count]

    def opener():
        while not load.server.gone():
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                sock = open_one()
                with lock:
                    opened.append(sock)
            except OSError:
                with lock:
                    refused[0] += 1

    threads = [threading.Thread(target=opener) for _ in range(openers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return opened, refused[0]


def run_window_readers(python, name, large, connections, streams=100):
    load, held = Load(python), Held()
    try:
        session = "window-read"
        if large:
            fill_large(load.server, load.acks, session)
        else:
            fill_small(load, session)
        path = AUDIT.replace("{id}", session)
        status, size = answer_size(load.server.port, path)
        before = load.server.settled()
        load.server.reset_peak()
        fresh = probe(load)
        first = window_readers_bytes(load.server.port, path, streams)
        began = time.monotonic()
        sockets, refused = open_all(load, connections, lambda: connect(load.server.port, first))
        for sock in sockets:
            held.add(sock)
        opened = time.monotonic() - began
        load.hold(HELD_SECONDS)
        figures = (f"/audit {status} of {size / 1000:.0f} KB; {len(sockets)} x {streams} streams opened in "
                   f"{opened:.1f} s ({refused} refused), {held.text()}; {fresh.text()}")
        return load.end(name, lambda: ({"fresh posts within 1 s": fresh.ok()}, figures), held.close,
                        judge_back=False, before=before)
    finally:
        held.close()
        load.finish()


def run_unread_readers(python, name, readers=1500):
    load, sockets = Load(python), []
    try:
        session = "unread-read"
        fill_large(load.server, load.acks, session)
        path = AUDIT.replace("{id}", session)
        before = load.server.settled()
        load.server.reset_peak()
        fresh = probe(load)
        began = time.monotonic()
        sockets, refused = open_all(load, readers, lambda: unread_get(load.server.port, path))
        opened = time.monotonic() - began
        load.hold(HELD_SECONDS)

        def close():
            for sock in sockets:
                sock.close()

        figures = f"{len(sockets)} readers opened in {opened:.1f} s ({refused} refused); {fresh.text()}"
        return load.end(name, lambda: ({"fresh posts within 1 s": fresh.ok()}, figures), close,
                        judge_back=False, before=before)
    finally:
        for sock in sockets:
            sock.close()
        load.finish()


# ---- slow readers ----------------------------------------------------------

class SlowReaders:
    """Readers that each take SLICE bytes of their answer every PACE seconds,
    on one thread: HTTP/1.1 sockets with a small receive buffer, and HTTP/2
    connections of one stream whose window opens SLICE bytes at a time (the
    connection's as much, so only the stream's ever stops the server)."""

    SLICE = 2048
    PACE = 3.0
    FIRST_WAIT = 30.0  # seconds a new reader may wait for its first bytes

    def __init__(self):
        self.lock = threading.Lock()
        self.readers = []  # [sock, http2, frames buffer, bytes taken, ended]
        self.first_late = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, port, path, http2):
        """Opens a reader and takes its first slice before it returns: its
        answer has begun."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STALLED_RECEIVE_BUFFER)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        if http2:
            settings = frame(SETTINGS, 0, 0,
                             SETTINGS_INITIAL_WINDOW_SIZE.to_bytes(2, "big") + self.SLICE.to_bytes(4, "big"))
            block = b"\x82\x86" + literal_indexed_name(1, f"127.0.0.1:{port}") + literal_indexed_name(4, path)
            sock.sendall(PREFACE + settings + frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
        else:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        sock.setblocking(False)
        reader = [sock, http2, b"", 0, False]
        deadline = time.monotonic() + self.FIRST_WAIT
        while reader[3] == 0 and not reader[4] and time.monotonic() < deadline:
            self._take(reader)
            time.sleep(0.02)
        with self.lock:
            self.first_late += reader[3] == 0
            self.readers.append(reader)

    def _take(self, reader):
        sock, http2 = reader[0], reader[1]
        try:
            if not http2:
                data = sock.recv(self.SLICE)
                reader[3] += len(data)
                reader[4] = reader[4] or not data
                return
            while data := sock.recv(1 << 16):
                reader[2] += data
            reader[4] = True  # the server closed the connection
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            reader[4] = True
        if http2:
            self._frames(reader)

    def _frames(self, reader):
        frames, data = take_frames(reader[0], reader[2])
        for kind, flags, length in frames:
            if kind == DATA:
                reader[3] += length
            reader[4] = reader[4] or kind in (RST_STREAM, GOAWAY) or (kind == DATA and flags & END_STREAM)
        reader[2] = data

    def _run(self):
        while not self.stopped.wait(self.PACE):
            with self.lock:
                readers = list(self.readers)
            for reader in readers:
                if reader[4]:
                    continue
                self._take(reader)
                if reader[1] and not reader[4]:
                    grant = self.SLICE.to_bytes(4, "big")
                    try:
                        reader[0].send(frame(WINDOW_UPDATE, 0, 1, grant) + frame(WINDOW_UPDATE, 0, 0, grant))
                    except OSError:
                        reader[4] = True

    def close(self):
        self.stopped.set()
        self.thread.join()
        with self.lock:
            for reader in self.readers:
                reader[0].close()

    def text(self):
        with self.lock:
            taken = sum(r[3] for r in self.readers)
            ended = sum(r[4] for r in self.readers)
            count = len(self.readers)
        return (f"{count} slow readers took {taken / 1000:.0f} KB in all, {ended} of them ended by the server, "
                f"{self.first_late} without a first byte in {self.FIRST_WAIT:.0f} s")


def delete_session(port, session):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("DELETE", f"/api/v1/sessions/{session}")
        answer = connection.getresponse()
        answer.read()
        return answer.status
    finally:
        connection.close()


def run_slow_readers(python, name, path, h1=0, h2=0, delete=False, seconds=30):
    load, readers = Load(python), SlowReaders()
    try:
        fresh = probe(load)
        port = load.server.port
        began, rounds, not_200, deletes = time.monotonic(), 0, 0, {}
        while time.monotonic() - began < seconds and not load.server.gone():
            session = "slow-read" if delete else f"slow-read-{rounds:02d}"
            not_200 += fill_large(load.server, load.acks, session)
            try:
                for http2 in [False] * h1 + [True] * h2:
                    readers.add(port, path.replace("{id}", session), http2)
                if delete:
                    status = delete_session(port, session)
                    deletes[status] = deletes.get(status, 0) + 1
                    if status == 200:
                        with load.acks.lock:
                            load.acks.counts[session] = 0
            except OSError:
                if not load.server.gone():
                    raise
            rounds += 1
        took = time.monotonic() - began
        deleted = f", deletes {deletes}" if delete else ""
        figures = (f"{rounds} rounds of {LARGE_EVENTS} x 1.9 MB in {took:.0f} s ({not_200} posts not 200{deleted}), "
                   f"{readers.text()}; {fresh.text()}")
        # The sessions posted stay: the level never comes back to idle.
        return load.end(name, lambda: ({"fresh posts within 1 s": fresh.ok()}, figures), readers.close,
                        judge_back=False, measure_back=False)
    finally:
        readers.close()
        load.finish()


# ---- the list of a changing store ------------------------------------------

class Creator:
    """A session created every `every` seconds (a small post on one
    keep-alive connection, on a schedule: a slow answer does not lower the
    pace afterwards); each acknowledged counted."""

    def __init__(self, load, every=0.01):
        self.load, self.every, self.created, self.failed = load, every, 0, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        server, began, n = self.load.server, time.monotonic(), 0
        connection = None
        while not self.stopped.wait(max(0.0, began + n * self.every - time.monotonic())) and not server.gone():
            session = f"created-{n:06d}"
            n += 1
            try:
                connection = connection or http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                status, _ = post(server.port, event_body(session), connection=connection)
            except (OSError, http.client.HTTPException):
                if connection is not None:
                    connection.close()
                connection, status = None, None
            if status == 200:
                self.load.acks.add(session)
                self.created += 1
            else:
                self.failed += 1
        if connection is not None:
            connection.close()

    def stop(self):
        self.stopped.set()
        self.thread.join()


def run_list_changing(python, name, sessions=100_000, readers=200, every=0.05, after=10):
    load, creator, sockets = Load(python), None, []
    try:
        failed = fill_sessions(load.server, load.acks, sessions)
        status, size = answer_size(load.server.port, "/api/v1/sessions")
        before = load.server.settled()
        load.server.reset_peak()
        fresh = probe(load)
        creator = Creator(load)
        began = time.monotonic()
        for n in range(readers):
            if load.server.gone():
                break
            try:
                sockets.append(unread_get(load.server.port, "/api/v1/sessions"))
            except OSError:
                pass
            wait_for(load.server.gone, began + (n + 1) * every - time.monotonic(), 0.01)
        load.hold(after)
        creator.stop()
        peak_above = load.server.peak - before
        figures = (f"filled with {sessions} sessions ({failed} batches not 200), the list {status} of "
                   f"{size / MIB:.1f} MiB; {len(sockets)} unread list readers, peak +{peak_above / MIB:.0f} MiB "
                   f"above the filled store; {creator.created} sessions created meanwhile ({creator.failed} not); "
                   f"{fresh.text()}")

        def close():
            for sock in sockets:
                sock.close()

        # The store itself is most of the level above idle: the readers are
        # judged against the filled store, not against 1.5 GiB above idle.
        return load.end(name, lambda: ({"peak < 512 MiB above the filled store":
                                        peak_above < 512 * MIB and not load.server.killed,
                                        "fresh posts within 1 s": fresh.ok()}, figures),
                        close, judge_back=False, judge_peak=False, before=before, save_timeout=900)
    finally:
        if creator is not None:
            creator.stop()
        for sock in sockets:
            sock.close()
        load.finish()


# ---- reads larger than a budget --------------------------------------------

# An analysis states the session's duration up to now; those members are left
# out of its digest. They come before the event log, in its head.
CLOCK_MEMBERS = re.compile(rb'"duration_display":"[^"]*","duration_secs":\d+')
HEAD_BYTES = 4 * MIB


def digest_of(chunks):
    """(sha256, bytes) of an answer given as its chunks, the clock members of
    its head left out."""
    digest, size, head = hashlib.sha256(), 0, b""
    chunks = iter(chunks)
    for chunk in chunks:
        head += chunk
        if len(head) >= HEAD_BYTES:
            break
    head = CLOCK_MEMBERS.sub(b"", head, count=1)
    digest.update(head)
    size += len(head)
    for chunk in chunks:
        digest.update(chunk)
        size += len(chunk)
    return digest.hexdigest(), size


def read_answer(port, path, http2):
    """(status, (sha256, bytes) or the first bytes of a refusal, seconds) of
    one GET, over HTTP/2 with prior knowledge or HTTP/1.1; no compression
    asked for, so the bytes are the server's own."""
    began = time.monotonic()
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", http1=not http2, http2=http2, timeout=WAIT) as client:
        with client.stream("GET", path, headers={"accept-encoding": "identity"}) as answer:
            if answer.status_code != 200:
                return answer.status_code, answer.read()[:160].decode(errors="replace"), time.monotonic() - began
            return 200, digest_of(answer.iter_raw(1 << 20)), time.monotonic() - began


def large_reads(python, fill, paths):
    """A fresh server filled by `fill(server, acks)` (which answers how many
    posts were not answered 200), then each of `paths` read over HTTP/1.1
    and HTTP/2 in turn: {(path, protocol): (status, digest or refusal,
    seconds)} and the posts not answered 200 under the key "not 200", or
    None when the server was killed."""
    server = Server(python)
    try:
        reads = {"not 200": fill(server, Acks())}
        server.settled(1.0)
        server.reset_peak()
        for path in paths:
            for protocol in ("h1", "h2"):
                try:
                    reads[path, protocol] = read_answer(server.port, path, protocol == "h2")
                except (OSError, httpx.HTTPError) as error:
                    reads[path, protocol] = (type(error).__name__, None, 0.0)
        return None if server.killed else reads
    finally:
        finish(server)


def run_large_reads(python, baseline, name, fill, paths):
    reads = large_reads(python, fill, paths)
    if reads is None:
        return judge(name, {"not killed": False}, "killed while reading")
    reference = large_reads(baseline, fill, paths) if baseline else {}
    checks = {"every post 200": reads["not 200"] == 0}
    parts = [f"{reads['not 200']} posts not 200"]
    for path in paths:
        h1, h2 = reads[path, "h1"], reads[path, "h2"]
        ok = h1[0] == 200 and h2[0] == 200
        same = ok and h1[1] == h2[1]
        label = path.rsplit("/", 1)[1]
        checks[f"{label} 200 on both"] = ok
        checks[f"{label} same on both"] = same
        text = f"{label}: h1 {h1[0]} in {h1[2]:.1f} s, h2 {h2[0]} in {h2[2]:.1f} s"
        if ok:
            text += f", sha256 {h1[1][0][:16]} of {h1[1][1] / 1e6:.1f} MB" + ("" if same else f" vs h2 {h2[1][0][:16]}")
        else:
            said = {r[1] for r in (h1, h2) if r[0] != 200}
            text += "; said " + " / ".join(repr(refusal) for refusal in said)
        if baseline:
            base = reference.get((path, "h1")) if reference else None
            checks[f"{label} as the baseline"] = ok and base is not None and base[0] == 200 and base[1] == h1[1]
            if base and base[0] == 200:
                alike = [p for p, r in (("h1", h1), ("h2", h2)) if r[0] == 200 and r[1] == base[1]]
                text += (f", baseline 200 sha256 {base[1][0][:16]} of {base[1][1] / 1e6:.1f} MB"
                         f" ({' and '.join(alike) or 'neither'} the same)")
            else:
                text += f", baseline {base[0] if base else 'killed'}"
        parts.append(text)
    return judge(name, checks, "; ".join(parts))


def prompt_session(session, prompts, size):
    """`prompts` prompts of `size` bytes into `session`, then its end."""
    def fill(server, acks):
        bodies = [event_body(session, "UserPromptSubmit", {"prompt": f"{i:04d} " + "p" * (size - 5)},
                             timestamp=FIXED_TIMESTAMP_MS + i) for i in range(prompts)]
        bodies.append(event_body(session, "Stop", {}, timestamp=FIXED_TIMESTAMP_MS + prompts))
        return post_all(server, ((session, body) for body in bodies), acks, clients=1)
    return fill


LONG_ID_PREFIX = "i" * 994  # and six digits: 1,000 bytes


def long_id_sessions(server, acks):
    # A thousand of them a batch: a body is at most 2 MiB.
    return fill_sessions(server, acks, 25_000, prefix=LONG_ID_PREFIX, per_batch=1000, clients=1)


ANALYTICS = ["/api/v1/analytics/tokens", "/api/v1/analytics/costs", "/api/v1/analytics/health"]


# ---- read times beside the baseline ----------------------------------------

READ_TIMES_ROUNDS = 5
READ_TIMES_NOISE = 1.25  # a shared machine's spread between two runs of one build


def run_read_times(python, baseline, name, sessions=10_000):
    """This module's and the baseline's servers side by side, each holding a
    475 MB session and `sessions` others: the median time of reading the
    session's /audit and the session list, their reads taken in turn."""
    if not baseline:
        return judge(name, {"a baseline given": False}, "needs --baseline REV or MORVA_BASELINE_PYTHON")
    servers = []
    try:
        for interpreter in (python, baseline):
            server = Server(interpreter)
            servers.append(server)
            acks = Acks()
            fill_large(server, acks, "read-times")
            fill_sessions(server, acks, sessions)
            server.settled(1.0)
        paths = {"audit": AUDIT.replace("{id}", "read-times"), "list": "/api/v1/sessions"}
        times = {(kind, which): [] for kind in paths for which in (0, 1)}
        statuses = set()
        for _ in range(READ_TIMES_ROUNDS):
            for kind, path in paths.items():
                for which, server in enumerate(servers):
                    began = time.monotonic()
                    status, _ = answer_size(server.port, path)
                    times[kind, which].append(time.monotonic() - began)
                    statuses.add(status)
        checks, parts = {"every read 200": statuses == {200}, "not killed": not any(s.killed for s in servers)}, []
        for kind in paths:
            ours, theirs = (sorted(times[kind, w])[READ_TIMES_ROUNDS // 2] for w in (0, 1))
            ratio = ours / theirs if theirs else float("inf")
            checks[f"{kind} within noise"] = ratio <= READ_TIMES_NOISE
            parts.append(f"{kind} {ours:.2f} s vs baseline {theirs:.2f} s (x{ratio:.2f}, median of "
                         f"{READ_TIMES_ROUNDS})")
        return judge(name, checks, "; ".join(parts) + f"; statuses {sorted(statuses)}")
    finally:
        for server in servers:
            finish(server)


def scenarios(python, baseline=None):
    """(name, run) in the order they run; run(name) answers whether it passed."""
    audit, analysis = AUDIT, ANALYSIS
    return (
        ("h2-window-readers", lambda name: run_window_readers(python, name, False, 500)),
        ("h2-window-large", lambda name: run_window_readers(python, name, True, 30)),
        ("h1-unread-readers", lambda name: run_unread_readers(python, name)),
        ("slow-readers-h1", lambda name: run_slow_readers(python, name, audit, h1=2)),
        ("slow-readers-h2", lambda name: run_slow_readers(python, name, audit, h2=1)),
        ("slow-readers-deleted", lambda name: run_slow_readers(python, name, audit, h1=2, delete=True)),
        ("slow-readers-analysis", lambda name: run_slow_readers(python, name, analysis, h1=2)),
        ("list-readers-changing", lambda name: run_list_changing(python, name)),
        ("large-analysis-260k", lambda name: run_large_reads(
            python, baseline, name, prompt_session("prompts-260k", 50, 260_000),
            [analysis.replace("{id}", "prompts-260k")])),
        ("large-analysis-1.9m", lambda name: run_large_reads(
            python, baseline, name, prompt_session("prompts-1.9m", 14, 1_900_000),
            [analysis.replace("{id}", "prompts-1.9m")])),
        ("large-analytics", lambda name: run_large_reads(python, baseline, name, long_id_sessions, ANALYTICS)),
        ("read-times", lambda name: run_read_times(python, baseline, name)),
    )


GROUPS = {
    "stalled": ["h2-window-readers", "h2-window-large", "h1-unread-readers"],
    "slow": ["slow-readers-h1", "slow-readers-h2", "slow-readers-deleted", "slow-readers-analysis"],
    "list": ["list-readers-changing"],
    "large-reads-idle": ["large-analysis-260k", "large-analysis-1.9m", "large-analytics"],
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("python", help="the interpreter whose _morva_sdk serves")
    parser.add_argument("--only", default="", help="comma-separated scenario or group names")
    parser.add_argument("--baseline-python", default="", help="an interpreter whose _morva_sdk answers the reference")
    args = parser.parse_args()
    raise_descriptor_limit()
    # The servers start in their home folders: a relative path would not name
    # the interpreter there.
    python = os.path.abspath(args.python) if os.sep in args.python else args.python
    baseline = args.baseline_python and (os.path.abspath(args.baseline_python) if os.sep in args.baseline_python
                                         else args.baseline_python)
    runs = dict(scenarios(python, baseline or None))
    names = [n for part in args.only.split(",") if part for n in GROUPS.get(part, [part])] or \
        [n for n in runs if baseline or n != "read-times"]
    unknown = [n for n in names if n not in runs]
    if unknown:
        sys.exit(f"unknown scenario {', '.join(unknown)}; known: {', '.join(list(runs) + list(GROUPS))}")
    failed = False
    for name in names:
        failed |= not runs[name](name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
