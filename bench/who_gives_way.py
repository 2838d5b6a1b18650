"""Who gives way when the room runs out, through `_morva_sdk.serve()` (the run
of bench/who_gives_way.sh): readers that keep taking beside clients that take
nothing, a slow steady reader of a large answer, and fresh readers while
unread answers hold the room. Each scenario runs in a server of its own
(bench/served.py: a fresh home, its resident set watched and the server
killed by its PID past MORVA_BENCH_KILL_MIB) and prints one judgement line:

  honest-readers      a session of 60 events of a 1.9 MB command (a 114 MB
                      /audit); one HTTP/1.1 and one HTTP/2 client read it at
                      3 MB/s; 5 s later 300 HTTP/1.1 clients that read nothing
                      (4 KiB receive buffer) and 2 HTTP/2 connections of 100
                      streams of window 1 ask for the same /audit: both
                      honest readers finish with every byte (sha256 equal to
                      a fast read before them), peak under 1.5 GiB above idle;
  slow-reader         the same session on an otherwise idle server, read at
                      1.5 MB/s over HTTP/1.1, then over HTTP/2: each finishes
                      with the bytes of a fast read;
  curl-readers        a session of 16 events of a 1.9 MB command (a 30 MB
                      /audit); curl --limit-rate 300k and 1m, each over
                      HTTP/1.1 and over HTTP/2 (prior knowledge), read it; 4 s
                      later 300 HTTP/1.1 clients that read nothing ask for it:
                      every curl exits 0 with the bytes of a fast read;
  idle-slow-readers   the 30 MB /audit on an otherwise idle server, read at
                      16 KiB/s over HTTP/1.1 and over HTTP/2 with windows of
                      64 KiB and of 1 MiB: none is ended in 150 s; two
                      HTTP/1.1 clients that read nothing, one for 45 s and one
                      for 75 s, then read as fast as they can: the first gets
                      the whole audit, the second is cut (an answer is ended
                      after 60 s in which its client took nothing);
  late-readers-bursts the 30 MB /audit; two curls at --limit-rate 300k (HTTP/1.1,
                      HTTP/2) start; 4 s later 80 HTTP/1.1 clients (4 MiB
                      receive buffer) each ask for it, wait 2.5 s, read 8 MB as
                      fast as they can, then read nothing, and ask again as
                      soon as the server ends them; a further curl at 300k
                      starts every 20 s, five in all, protocols alternating:
                      every curl, early and late, exits 0 with the bytes of a
                      fast read;
  late-readers-non-readers
                      the same with 80 clients that read nothing (default
                      buffers) and ask again when ended;
  late-readers        the two above;
  list-non-readers    100,000 sessions; 60 HTTP/1.1 readers of
                      GET /api/v1/sessions that read nothing, a session created
                      once each has its first bytes; then for 20 s a fresh
                      client's session list, analytics tokens, a session's
                      detail and analytics health, each on a new connection
                      every second: 200 with its head within 2 s; peak under
                      512 MiB above the filled store;
  list-takers         100,000 sessions; five HTTP/2 clients (window 65,535)
                      take GET /api/v1/sessions at 68 kB/s, a session created
                      before each asks; then for 20 s a fresh client's
                      session list, analytics tokens and health, each on a new
                      connection every second: 200 with its head within 2 s;
                      peak under 512 MiB above the filled store; every taker
                      still taking at the end;
  unread-analysis-findings
                      400 sessions of one event and one of 45 findings posts
                      quoting 300 kB paths (bench/findings.py); one client
                      asks for that session's /analysis and reads nothing;
                      for 20 s a fresh client's list, analytics tokens, that
                      session's detail and /analysis and another session's
                      /analysis: 200 with its head within 2 s;
  unread-analysis-prompts
                      the same with a session of 50 prompts of 260 kB;
  unread-analysis     the two above;
  detail-taker        400 sessions of one event and one of 45 findings posts
                      quoting distinct 1.9 MB paths (bench/findings.py), a
                      detail of some 127 MB; one HTTP/2 client (window 65,535)
                      takes that detail at 68 kB/s; for 30 s a fresh client's
                      detail and /analysis of another session, the list and
                      analytics tokens: 200 with its head within 2 s; the
                      taker still taking at the end; peak under 1.5 GiB above
                      the filled store;
  detail-readers      the same session; 20 clients read its detail at once as
                      fast as they can: every one 200, whole, and identical
                      to a read alone before them; peak under 1.5 GiB above
                      the filled store;
  detail              the two above;
  progress            curl-readers and idle-slow-readers.
Each also posts a fresh 1 kB event every 0.5 s over a new HTTP/1.1
connection, to be answered 200 within 1 s (the slowest printed), beside an
agent's small posts, and after a Ctrl+C (exit 0) a second start on the same
home must hold every acknowledged event. The peak is printed above the idle
server; the clients that read nothing print the statuses their answers
began with.

Usage: who_gives_way.py SERVER_PYTHON [NAME ...] [--baseline-python PYTHON]
(as bench/findings.py).
"""

import http.client
import select
import socket
import threading
import time

from findings import FindingsPosts, fresh_probe, run_named
from hostile_holders import Load
from hostile_readers import ANALYSIS, AUDIT, open_all, prompt_session, unread_get
from memory_readers import LISTED_PREFIX, command_event, fill_sessions
from paced_clients import (H2_DEFAULT_WINDOW, CurlReader, PacedReader, WindowOneStreams, fast_digest, first_bytes,
                           timed_get, unread_statuses)
from served import MIB, WAIT, Loop, event_body, post, post_all, wait_for

AUDIT_EVENTS = 60           # of a 1.9 MB command: a 114 MB audit trail
SMALL_AUDIT_EVENTS = 16     # of the same command: a 30 MB audit trail
IDLE_SECONDS = 150          # how long a reader below the least rate is followed on an idle server
NO_PROGRESS_LIMIT = 60      # seconds without a byte taken after which an answer is ended
READ_LIMIT = 2.0            # seconds a fresh read may take to its head
READS_PAUSE = 1.0           # between two fresh reads of one kind
FLOOD_AT_LEAST = 10        # seconds the clients that take nothing are held, however soon the readers end
READS_SECONDS = 20          # how long the fresh reads go on beside the unread answers
# Just above the least rate at which a client counts as taking (64 KiB/s).
LIST_TAKE_RATE = 68_000
LIST = "/api/v1/sessions"
TOKENS = "/api/v1/analytics/tokens"
HEALTH = "/api/v1/analytics/health"
DETAIL = "/api/v1/sessions/{id}"
DETAIL_PATH_BYTES = 1_900_000  # each findings post's path: a 127 MB detail
DETAIL_TAKE_RATE = 68_000      # bytes a second, the slow taker's pace
DETAIL_READERS = 20            # fast readers of the large detail at once
ABOVE_FILLED = 1536 * MIB      # the peak's bound above the filled store


def filled_audit(load, session, events=AUDIT_EVENTS):
    """`events` events of a 1.9 MB command into `session`, then the peak
    measured from the filled store and a fresh post probed from then on: the
    audit's path, the status and (sha256, bytes) of a fast read of it, the
    level of the filled store and the probe."""
    post_all(load.server, ((session, command_event(session, i)) for i in range(events)), load.acks,
             clients=4)
    path = AUDIT.replace("{id}", session)
    status, reference = fast_digest(load.server.port, path)
    before = load.server.settled()
    load.server.reset_peak()
    return path, status, reference, before, fresh_probe(load)


def reading_deadline(size, rate):
    """Seconds a reader at `rate` is given for `size` bytes: twice the time
    it needs, and half a minute more."""
    return 2 * size / rate + 30


def reference_text(status, reference):
    return f"fast read {status}, {reference[1] / 1e6:.1f} MB sha256 {reference[0][:16]}"


class FreshReads(Loop):
    """Fresh GETs, each kind on a thread of its own, each on a new HTTP/1.1
    connection and read to its end: by kind, how many were answered 200
    with their head within READ_LIMIT, the slowest head, the other
    statuses."""

    def __init__(self, server, paths):
        self.paths = paths  # [(kind, path)]
        self.times = {kind: [] for kind, _ in paths}  # kind: [(status, head seconds, bytes)]
        super().__init__(server, self._read, len(paths))

    def _read(self, index):
        kind, path = self.paths[index]
        status, head, _, size = timed_get(self.server.port, path)
        self.times[kind].append((status, head, size))
        self.stopped.wait(READS_PAUSE)

    def ok(self):
        return all(times and all(status == 200 and head <= READ_LIMIT for status, head, _ in times)
                   for times in self.times.values())

    def text(self):
        parts = []
        for kind, times in self.times.items():
            within = sum(1 for status, head, _ in times if status == 200 and head <= READ_LIMIT)
            slowest = max((head for _, head, _ in times), default=0.0)
            largest = max((size for status, _, size in times if status == 200), default=0)
            others = {}
            for status, _, _ in times:
                if status != 200:
                    others[status] = others.get(status, 0) + 1
            parts.append(f"{kind} {within}/{len(times)} within {READ_LIMIT:g} s, slowest head {slowest:.2f} s"
                         + (f", {largest / 1e6:.1f} MB" if largest > 1e6 else "")
                         + (" (also " + ", ".join(f"{count} x {s}" for s, count in others.items()) + ")"
                            if others else ""))
        return "fresh reads: " + "; ".join(parts)


# ---- readers that take beside clients that take nothing --------------------

def run_honest_readers(python, name, rate=3_000_000, flood_after=5.0, non_readers=300, window_connections=2,
                       streams=100):
    load, sockets, windows, readers = Load(python), [], WindowOneStreams(), []
    try:
        port = load.server.port
        path, status, reference, before, fresh = filled_audit(load, "honest-read")
        deadline = reading_deadline(reference[1], rate)
        readers = [PacedReader(port, path, rate, http2, deadline) for http2 in (False, True)]
        load.hold(flood_after)
        began = time.monotonic()
        sockets, refused = open_all(load, non_readers, lambda: unread_get(port, path))
        for _ in range(window_connections):
            windows.open(port, path, streams)
        opened = time.monotonic() - began
        wait_for(lambda: all(r.done for r in readers) or load.server.gone(), deadline, 0.1)
        # The flood held a while even when it cut the readers at once: the
        # fresh posts and the non-readers' answers are measured under it.
        load.hold(began + FLOOD_AT_LEAST - time.monotonic())
        statuses = unread_statuses(sockets)

        def report():
            checks = {"honest readers whole and identical": all(r.same(reference) for r in readers),
                      "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{reference_text(status, reference)}; readers at {rate / 1e6:g} MB/s: "
                            + ", ".join(r.text(reference) for r in readers)
                            + f"; {len(sockets)} non-readers ({refused} refused) and {window_connections} x "
                            f"{streams} window-1 streams opened in {opened:.1f} s, {flood_after:g} s after them; "
                            f"the non-readers' answers began {statuses}; {windows.text()}; {fresh.text()}")

        def close():
            for sock in sockets:
                sock.close()
            windows.close()

        return load.end(name, report, close, judge_back=False, measure_back=False, before=before)
    finally:
        for reader in readers:
            reader.stop()
        for sock in sockets:
            sock.close()
        windows.close()
        load.finish()


def run_slow_reader(python, name, rate=1_500_000):
    load, readers = Load(python), []
    try:
        port = load.server.port
        path, status, reference, before, fresh = filled_audit(load, "slow-read")
        deadline = reading_deadline(reference[1], rate)
        for http2 in (False, True):
            if load.server.gone():
                break
            readers.append(PacedReader(port, path, rate, http2, deadline))
            wait_for(lambda: readers[-1].done or load.server.gone(), deadline + 10, 0.1)

        def report():
            checks = {"slow readers whole and identical": len(readers) == 2 and all(r.same(reference) for r in readers),
                      "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{reference_text(status, reference)}; one reader at a time at {rate / 1e6:g} MB/s: "
                            + ", ".join(r.text(reference) for r in readers) + f"; {fresh.text()}")

        return load.end(name, report, lambda: None, judge_back=False, measure_back=False, before=before)
    finally:
        for reader in readers:
            reader.stop()
        load.finish()


def run_curl_readers(python, name, rates=("300k", "1m"), flood_after=4.0, non_readers=300):
    load, sockets, readers = Load(python), [], []
    try:
        port = load.server.port
        path, status, reference, before, fresh = filled_audit(load, "curl-read", SMALL_AUDIT_EVENTS)
        deadline = reading_deadline(reference[1], 300_000)
        readers = [CurlReader(port, path, rate, http2, deadline) for rate in rates for http2 in (False, True)]
        load.hold(flood_after)
        began = time.monotonic()
        sockets, refused = open_all(load, non_readers, lambda: unread_get(port, path))
        opened = time.monotonic() - began
        wait_for(lambda: all(r.done for r in readers) or load.server.gone(), deadline + 10, 0.1)
        load.hold(began + FLOOD_AT_LEAST - time.monotonic())
        statuses = unread_statuses(sockets)

        def report():
            checks = {"curl readers whole and identical": all(r.same(reference) for r in readers),
                      "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{reference_text(status, reference)}; " + ", ".join(r.text(reference) for r in readers)
                            + f"; {len(sockets)} non-readers ({refused} refused) opened in {opened:.1f} s, "
                            f"{flood_after:g} s after them, their answers began {statuses}; {fresh.text()}")

        def close():
            for sock in sockets:
                sock.close()

        return load.end(name, report, close, judge_back=False, measure_back=False, before=before)
    finally:
        for reader in readers:
            reader.stop()
        for sock in sockets:
            sock.close()
        load.finish()


class Reconnecting(Loop):
    """`count` HTTP/1.1 clients of `path`, each asking again as soon as the
    server ends its answer: with `burst`, one with a 4 MiB receive buffer
    that waits BURST_AFTER s, reads `burst` bytes as fast as they come, then
    nothing; else one with default buffers that reads nothing. Counts the
    answers asked for and those the server ended."""

    BURST_AFTER = 2.5        # seconds: just past the grace in which a newcomer counts as taking
    HELD_AT_MOST = 90        # seconds a client holds one answer before it asks again all the same
    BURST_BUFFER = 4 << 20   # its receive buffer

    def __init__(self, server, path, count, burst=0):
        self.path, self.burst = path, burst
        self.asked, self.ended = 0, 0
        self.lock = threading.Lock()
        super().__init__(server, self._hold, count)

    def _hold(self, _):
        port = self.server.port
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if self.burst:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.BURST_BUFFER)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", port))
            sock.sendall(f"GET {self.path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            with self.lock:
                self.asked += 1
            if self.burst:
                self.stopped.wait(self.BURST_AFTER)
                read = 0
                while read < self.burst and (chunk := sock.recv(min(1 << 20, self.burst - read))):
                    read += len(chunk)
            # The end of the answer (FIN or RST) shows without reading what
            # the buffers hold.
            poller = select.poll()
            poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            until = time.monotonic() + self.HELD_AT_MOST
            while not self.stopped.is_set() and time.monotonic() < until:
                if poller.poll(500):
                    with self.lock:
                        self.ended += 1
                    break
        finally:
            sock.close()

    def text(self):
        kind = f"read {self.burst / 1e6:g} MB after {self.BURST_AFTER:g} s" if self.burst else "read nothing"
        return f"{len(self.threads)} clients that {kind}: {self.asked} answers asked for, {self.ended} ended"


def run_late_readers(python, name, burst, clients=80, early_after=4.0, late_every=20.0, late=5, rate="300k"):
    load, flood, readers = Load(python), None, []
    try:
        port = load.server.port
        path, status, reference, before, fresh = filled_audit(load, "late-read", SMALL_AUDIT_EVENTS)
        deadline = reading_deadline(reference[1], 300_000)
        readers = [CurlReader(port, path, rate, http2, deadline) for http2 in (False, True)]
        load.hold(early_after)
        flood = Reconnecting(load.server, path, clients, burst)
        for i in range(late):
            load.hold(late_every)
            if load.server.gone():
                break
            readers.append(CurlReader(port, path, rate, i % 2 == 1, deadline))
        wait_for(lambda: all(r.done for r in readers) or load.server.gone(), deadline + 10, 0.1)
        flood.stop()

        def report():
            checks = {"every curl whole and identical": all(r.same(reference) for r in readers),
                      "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{reference_text(status, reference)}; early: "
                            + ", ".join(r.text(reference) for r in readers[:2]) + "; late, "
                            + f"{late_every:g} s apart: " + ", ".join(r.text(reference) for r in readers[2:])
                            + f"; {flood.text()}; {fresh.text()}")

        return load.end(name, report, lambda: None, judge_back=False, measure_back=False, before=before)
    finally:
        if flood:
            flood.stop()
        for reader in readers:
            reader.stop()
        load.finish()


def drained(sock, timeout=120):
    """Reads `sock` to its end as fast as it comes: the bytes it held and
    whether its chunked answer ended cleanly."""
    sock.settimeout(timeout)
    data = bytearray()
    try:
        while chunk := sock.recv(1 << 20):
            data += chunk
    except OSError:
        pass
    return len(data), data.endswith(b"\r\n0\r\n\r\n")


def run_idle_slow_readers(python, name, rate=16 * 1024, silences=(45, 75)):
    load, readers, silent = Load(python), [], []
    try:
        port = load.server.port
        path, status, reference, before, fresh = filled_audit(load, "idle-slow-read", SMALL_AUDIT_EVENTS)
        readers = [PacedReader(port, path, rate, False, IDLE_SECONDS),
                   PacedReader(port, path, rate, True, IDLE_SECONDS, window=64 * 1024),
                   PacedReader(port, path, rate, True, IDLE_SECONDS, window=1 << 20)]
        silent = [(seconds, unread_get(port, path)) for seconds in silences]
        began = time.monotonic()
        ends = []
        for seconds, sock in silent:
            load.hold(began + seconds - time.monotonic())
            ends.append((seconds, *drained(sock)))
        wait_for(lambda: all(r.done for r in readers) or load.server.gone(), IDLE_SECONDS + 30, 0.5)

        def report():
            taken_limit = [(seconds, clean) for seconds, _, clean in ends]
            checks = {f"readers at {rate // 1024} KiB/s not ended in {IDLE_SECONDS} s": all(r.reading for r in readers),
                      f"silent for less than {NO_PROGRESS_LIMIT} s kept, longer ended":
                          all(clean == (seconds < NO_PROGRESS_LIMIT) for seconds, clean in taken_limit),
                      "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{reference_text(status, reference)}; " + ", ".join(r.text() for r in readers) + "; "
                            + ", ".join(f"silent {seconds} s then read: {size / 1e6:.1f} MB, "
                                        f"{'whole' if clean else 'cut'}" for seconds, size, clean in ends)
                            + f"; {fresh.text()}")

        def close():
            for _, sock in silent:
                sock.close()

        return load.end(name, report, close, judge_back=False, measure_back=False, before=before)
    finally:
        for reader in readers:
            reader.stop()
        for _, sock in silent:
            sock.close()
        load.finish()


# ---- fresh readers while unread answers hold the room ------------------------

def filled_list(load, sessions):
    """`sessions` sessions posted (fill_sessions), then the list read fast:
    the batches not 200, the list's status and (sha256, bytes), and the
    level of the filled store, from which the peak is measured."""
    failed = fill_sessions(load.server, load.acks, sessions)
    status, reference = fast_digest(load.server.port, LIST)
    before = load.server.settled()
    load.server.reset_peak()
    return failed, status, reference, before


def holders_of_a_changing_store(load, count, prefix, open_holder, session_after):
    """`count` holders of the list, each opened by `open_holder()` (the holder
    and whether its first bytes came within 30 s; None when it could not be
    opened), a session `prefix`NN created after each once its listing is
    begun (`session_after`) or before each, so that no two read one instant
    of the store: the holders, the sessions created, the holders without a
    first byte, the seconds it took."""
    port, holders, created, late = load.server.port, [], 0, 0
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)

    def create(n):
        session = f"{prefix}{n:02d}"
        if post(port, event_body(session), connection=connection)[0] == 200:
            load.acks.add(session)
            return 1
        return 0

    try:
        for n in range(count):
            if load.server.gone():
                break
            if not session_after:
                created += create(n)
            opened = open_holder()
            if opened is None:
                continue
            holders.append(opened[0])
            late += not opened[1]
            if session_after:
                created += create(n)
    finally:
        connection.close()
    return holders, created, late, time.monotonic() - began


def run_list_non_readers(python, name, sessions=100_000, readers=60):
    load, sockets = Load(python), []
    try:
        port = load.server.port
        failed, status, reference, before = filled_list(load, sessions)
        fresh = fresh_probe(load)

        def open_non_reader():
            try:
                sock = unread_get(port, LIST)
            except OSError:
                return None
            sockets.append(sock)
            return sock, first_bytes(sock, 30)

        _, created, late, opened = holders_of_a_changing_store(load, readers, "after-reader-", open_non_reader,
                                                               session_after=True)
        detail = DETAIL.replace("{id}", f"{LISTED_PREFIX}{0:06d}")
        reads = load.add(FreshReads(load.server, [("list", LIST), ("tokens", TOKENS), ("detail", detail),
                                                  ("health", HEALTH)]))
        load.hold(READS_SECONDS)
        statuses = unread_statuses(sockets)

        def report():
            above = load.server.peak - before
            checks = {"peak < 512 MiB above the filled store": above < 512 * MIB and not load.server.killed,
                      "fresh reads 200 within 2 s": reads.ok(), "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{sessions} sessions ({failed} batches not 200), the list {status} of "
                            f"{reference[1] / 1e6:.1f} MB; {len(sockets)} unread list readers and {created} sessions "
                            f"created in {opened:.1f} s ({late} readers without a first byte in 30 s), their answers "
                            f"began {statuses}; peak +{above / MIB:.0f} MiB above the filled store; {reads.text()}; "
                            f"{fresh.text()}")

        def close():
            for sock in sockets:
                sock.close()

        return load.end(name, report, close, judge_back=False, judge_peak=False, measure_back=False,
                        before=before, save_timeout=900)
    finally:
        for sock in sockets:
            sock.close()
        load.finish()


def taker_text(reader):
    """What a reader still under way has taken, or how it ended."""
    answer = reader.answer
    if answer is None:
        return reader.error or "not begun"
    taken = f"{answer.status} {answer.size / 1e6:.2f} MB"
    return f"{taken}, ended: {reader.error or answer.ended}" if reader.done else taken


def run_list_takers(python, name, sessions=100_000, takers=5, rate=LIST_TAKE_RATE):
    load, readers = Load(python), []
    try:
        port = load.server.port
        failed, status, reference, before = filled_list(load, sessions)
        fresh = fresh_probe(load)

        def open_taker():
            reader = PacedReader(port, LIST, rate, True, reading_deadline(reference[1], rate),
                                 window=H2_DEFAULT_WINDOW)
            readers.append(reader)
            return reader, wait_for(lambda: (reader.answer is not None and reader.answer.size > 0) or reader.done,
                                    30, 0.05)

        _, created, late, opened = holders_of_a_changing_store(load, takers, "before-taker-", open_taker,
                                                               session_after=False)
        reads = load.add(FreshReads(load.server, [("list", LIST), ("tokens", TOKENS), ("health", HEALTH)]))
        load.hold(READS_SECONDS)
        still = sum(1 for r in readers if not r.done)

        def report():
            above = load.server.peak - before
            checks = {"peak < 512 MiB above the filled store": above < 512 * MIB and not load.server.killed,
                      "fresh reads 200 within 2 s": reads.ok(), "fresh posts within 1 s": fresh.ok(),
                      "every taker still taking": still == takers}
            return checks, (f"{sessions} sessions ({failed} batches not 200), the list {status} of "
                            f"{reference[1] / 1e6:.1f} MB; {len(readers)} HTTP/2 takers (window "
                            f"{H2_DEFAULT_WINDOW}) at {rate / 1e3:g} kB/s begun in {opened:.1f} s, a session "
                            f"created before each ({created} created, {late} without a first byte in 30 s), "
                            f"{still} still taking after the reads: " + ", ".join(taker_text(r) for r in readers)
                            + f"; peak +{above / MIB:.0f} MiB above the filled store; {reads.text()}; {fresh.text()}")

        def close():
            for reader in readers:
                reader.stop()

        return load.end(name, report, close, judge_back=False, judge_peak=False, measure_back=False,
                        before=before, save_timeout=900)
    finally:
        for reader in readers:
            reader.stop()
        load.finish()


def findings_session(session):
    """45 findings posts quoting 300 kB paths into `session` (their figures
    answered as text)."""
    def fill(load):
        posting = FindingsPosts(load, [session], 300_000, parallel=False)
        return posting.text()
    return fill


def prompts_session(session):
    """50 prompts of 260 kB into `session`, then its end."""
    def fill(load):
        not_200 = prompt_session(session, 50, 260_000)(load.server, load.acks)
        return f"50 prompts of 260 kB ({not_200} not 200)"
    return fill


def run_unread_analysis(python, name, session, fill, others=400):
    load, held = Load(python), None
    try:
        port = load.server.port
        filled = fill(load)
        failed = fill_sessions(load.server, load.acks, others)
        before = load.server.settled()
        load.server.reset_peak()
        fresh = fresh_probe(load)
        analysis = ANALYSIS.replace("{id}", session)
        held = unread_get(port, analysis)
        begun = first_bytes(held, 60)
        other = f"{LISTED_PREFIX}{0:06d}"
        reads = load.add(FreshReads(load.server, [
            ("list", LIST), ("tokens", TOKENS), ("detail", DETAIL.replace("{id}", session)), ("analysis", analysis),
            ("other analysis", ANALYSIS.replace("{id}", other))]))
        load.hold(READS_SECONDS)
        statuses = unread_statuses([held])

        def report():
            checks = {"fresh reads 200 within 2 s": reads.ok(), "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{session}: {filled}, {others} other sessions ({failed} batches not 200); one unread "
                            f"/analysis, {'begun' if begun else 'no first byte in 60 s'}, began {statuses}; "
                            f"{reads.text()}; {fresh.text()}")

        return load.end(name, report, held.close, judge_back=False, measure_back=False, before=before)
    finally:
        if held is not None:
            held.close()
        load.finish()


# ---- the large detail: one slow taker, many fast readers --------------------

def large_detail(load, session, others=400):
    """`others` sessions of one event and `session` of POSTS findings posts of
    a DETAIL_PATH_BYTES path: the figures of the posts as text, and the
    detail's path with the (status, (sha256, bytes)) of a read of it alone."""
    posting = FindingsPosts(load, [session], DETAIL_PATH_BYTES, parallel=False)
    failed = fill_sessions(load.server, load.acks, others)
    path = DETAIL.replace("{id}", session)
    return f"{posting.text()}, {others} other sessions ({failed} batches not 200)", path, \
        fast_digest(load.server.port, path)


def run_detail_taker(python, name, seconds=30):
    load, taker = Load(python), None
    try:
        port = load.server.port
        filled, path, (status, reference) = large_detail(load, "detail-held")
        before = load.server.settled()
        load.server.reset_peak()
        fresh = fresh_probe(load)
        taker = PacedReader(port, path, DETAIL_TAKE_RATE, True, reading_deadline(reference[1], DETAIL_TAKE_RATE),
                            window=H2_DEFAULT_WINDOW)
        wait_for(lambda: (taker.answer is not None and taker.answer.status is not None) or taker.done
                 or load.server.gone(), 60, 0.1)
        other = f"{LISTED_PREFIX}{0:06d}"
        reads = load.add(FreshReads(load.server, [
            ("other detail", DETAIL.replace("{id}", other)), ("other analysis", ANALYSIS.replace("{id}", other)),
            ("list", LIST), ("tokens", TOKENS)]))
        load.hold(seconds)
        taking = not taker.done and taker.answer is not None and taker.answer.status == 200

        def report():
            above = load.server.peak - before
            checks = {"peak < 1.5 GiB above the filled store": above < ABOVE_FILLED and not load.server.killed,
                      "fresh reads 200 within 2 s": reads.ok(), "the taker still taking": taking,
                      "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{filled}; {reference_text(status, reference)}; one h2 taker (window "
                            f"{H2_DEFAULT_WINDOW}) at {DETAIL_TAKE_RATE / 1e3:g} kB/s, after {seconds} s "
                            f"{taker.text()}; peak +{above / MIB:.0f} MiB above the filled store; {reads.text()}; "
                            f"{fresh.text()}")

        return load.end(name, report, taker.stop, judge_back=False, judge_peak=False, measure_back=False,
                        before=before)
    finally:
        if taker is not None:
            taker.stop()
        load.finish()


def run_detail_readers(python, name, readers=DETAIL_READERS):
    load = Load(python)
    try:
        port = load.server.port
        filled, path, (status, reference) = large_detail(load, "detail-read")
        before = load.server.settled()
        load.server.reset_peak()
        fresh = fresh_probe(load)
        reads, start = [None] * readers, threading.Barrier(readers)

        def read(index):
            start.wait()
            began = time.monotonic()
            try:
                reads[index] = fast_digest(port, path) + (time.monotonic() - began,)
            except (OSError, http.client.HTTPException) as error:
                reads[index] = (type(error).__name__, None, time.monotonic() - began)

        threads = [threading.Thread(target=read, args=(i,)) for i in range(readers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        def report():
            above = load.server.peak - before
            same = sum(1 for got, digest, _ in reads if got == 200 and digest == reference)
            statuses = {}
            for got, _, _ in reads:
                statuses[got] = statuses.get(got, 0) + 1
            slowest = max(took for _, _, took in reads)
            checks = {"peak < 1.5 GiB above the filled store": above < ABOVE_FILLED and not load.server.killed,
                      "every reader 200, whole and identical": same == readers, "fresh posts within 1 s": fresh.ok()}
            return checks, (f"{filled}; {reference_text(status, reference)}; {readers} fast readers at once: "
                            f"{same} identical, statuses {dict(sorted(statuses.items(), key=str))}, slowest "
                            f"{slowest:.1f} s; peak +{above / MIB:.0f} MiB above the filled store; {fresh.text()}")

        return load.end(name, report, lambda: None, judge_back=False, judge_peak=False, measure_back=False,
                        before=before)
    finally:
        load.finish()


def scenarios(python):
    """(name, run) in the order they run; run(name) answers whether it passed."""
    return (
        ("honest-readers", lambda name: run_honest_readers(python, name)),
        ("slow-reader", lambda name: run_slow_reader(python, name)),
        ("curl-readers", lambda name: run_curl_readers(python, name)),
        ("idle-slow-readers", lambda name: run_idle_slow_readers(python, name)),
        ("late-readers-bursts", lambda name: run_late_readers(python, name, burst=8_000_000)),
        ("late-readers-non-readers", lambda name: run_late_readers(python, name, burst=0)),
        ("list-non-readers", lambda name: run_list_non_readers(python, name)),
        ("list-takers", lambda name: run_list_takers(python, name)),
        ("unread-analysis-findings", lambda name: run_unread_analysis(
            python, name, "findings-held", findings_session("findings-held"))),
        ("unread-analysis-prompts", lambda name: run_unread_analysis(
            python, name, "prompts-held", prompts_session("prompts-held"))),
        ("detail-taker", lambda name: run_detail_taker(python, name)),
        ("detail-readers", lambda name: run_detail_readers(python, name)),
    )


GROUPS = {"unread-analysis": ["unread-analysis-findings", "unread-analysis-prompts"],
          "detail": ["detail-taker", "detail-readers"],
          "progress": ["curl-readers", "idle-slow-readers"],
          "late-readers": ["late-readers-bursts", "late-readers-non-readers"]}


if __name__ == "__main__":
    run_named(scenarios, GROUPS)
