"""Sessions whose findings quote long paths, through `_morva_sdk.serve()` (the
run of bench/findings.sh). Every post is a batch (POST /api/v1/ingest/batch)
of one PreToolUse element whose tool_input.file_path names no file: each
detection pass reports every reference the session keeps, and every finding
quotes its path. Each scenario runs in a server of its own (bench/served.py:
a fresh home, its resident set watched and the server killed by its PID past
MORVA_BENCH_KILL_MIB) and prints one judgement line:

  findings-sessions    4 sessions x 45 posts of a 1.9 MB path, one client
                       posting into them in turn, no reader;
  findings-analysis    one session of 45 such posts, then its /analysis read
                       over HTTP/1.1 and over HTTP/2 (200 on both, whole, the
                       same bytes on both);
  findings-readers-h1  one session of 45 posts of a 300 kB path, then 16
                       HTTP/1.1 readers of its /analysis that read nothing
                       (4 KiB receive buffer), held 30 s;
  findings-readers-h2  the same session, then one HTTP/2 connection of 16
                       /analysis streams whose window is one byte, held 30 s;
  findings-readers-1m  one session of 45 posts of a 1 MB path, then 4 such
                       HTTP/1.1 readers, held 30 s;
  findings-readers     the three above;
  findings-clients     8 clients at once, each posting 45 posts of a 1 MB path
                       into a session of its own;
  findings-batch-readers  one batch of 1,000 PreToolUse Read elements naming
                       missing 40-byte paths (an answer of some 39 MB: every
                       pass quotes every kept reference), posted once read as
                       fast as it comes, then read at 2, 5 and 20 MB/s over
                       HTTP/1.1 and 5 MB/s over HTTP/2, and by curl at
                       --limit-rate 300k over HTTP/1.1 and 1m over HTTP/2
                       (whose kernel takes megabytes at once and then nothing
                       for seconds), each into a fresh session: every answer
                       200, whole, valid JSON with "status" "ok", byte for
                       byte the fast one's (and, with a baseline, the
                       baseline's the same as this tree's);
  findings-batch-unread  the same batch posted by a client that reads nothing
                       until the batch has been applied whole (1,000 events
                       in the session's detail), then reads what is left: its
                       answer ends cut;
  findings-batch       the two above.
Each checks: not killed and the peak under 1.5 GiB above the idle server;
every findings post answered 200 (the slowest post and the largest answer
printed); a fresh 1 kB post every 0.5 s over a new HTTP/1.1 connection
answered 200 within 1 s throughout (the slowest printed), beside an agent's
small posts; a Ctrl+C exits 0 and a second start on the same home holds
every acknowledged event of every session. The readers' answers print the
statuses they began with.

Usage: findings.py SERVER_PYTHON [NAME ...] [--baseline-python PYTHON]
(scenario or group names, comma-separated or not; all when none is given;
with a baseline interpreter every scenario runs again on its module, its
line named NAME@baseline).
"""

import argparse
import hashlib
import http.client
import json
import os
import sys
import threading
import time

import httpx

from hostile_holders import Load, connect
from hostile_readers import ANALYSIS, unread_get, read_answer
from paced_clients import CurlReader, PacedReader, UnreadPost, WindowOneStreams, first_bytes, unread_statuses
from served import FIXED_TIMESTAMP_MS, WAIT, Probe, judge, post, raise_descriptor_limit, sized_body

POSTS = 45                  # findings posts into each session
PROBE_LIMIT = 1.0           # seconds a fresh post may take, whatever the other clients do
PROBE_PAUSE = 0.5           # between two fresh posts
HELD_SECONDS = 30           # how long the readers that read nothing hold their answers
BATCH = "/api/v1/ingest/batch"
MISSING_ROOT = "/morva-bench-missing/"


def findings_body(session, index, path_bytes):
    """A batch of one PreToolUse element whose tool_input.file_path, a path
    of `path_bytes` that names no file, is a new reference of `session`."""
    path = f"{MISSING_ROOT}{index:04d}-"
    path += "f" * (path_bytes - len(path))
    element = {"sessionId": session, "hookName": "PreToolUse", "agentId": "root", "toolName": "Read",
               "timestamp": FIXED_TIMESTAMP_MS + index,
               "payload": {"tool_name": "Read", "tool_input": {"file_path": path}}}
    return json.dumps({"agentClass": "claude-code", "events": [element]}).encode()


def fresh_probe(load):
    """A fresh 1 kB post every PROBE_PAUSE seconds, each on a new connection."""
    port, body = load.server.port, sized_body("fresh-1k", 1000)
    return load.add(Probe(load.server, load.acks, PROBE_LIMIT,
                          [("fresh 1 kB", "fresh-1k", lambda: post(port, body)[0])], pause=PROBE_PAUSE))


class FindingsPosts:
    """POSTS findings posts into each of `sessions` over keep-alive
    connections: `parallel`, a client a session at once; otherwise one client
    posting into them in turn. Each answer is read as it comes and only its
    size kept (an answer quoting every finding may be hundreds of MB)."""

    def __init__(self, load, sessions, path_bytes, parallel, posts=POSTS):
        self.load, self.sessions, self.path_bytes, self.posts = load, sessions, path_bytes, posts
        self.lock = threading.Lock()
        self.statuses, self.slowest, self.largest, self.answered = {}, 0.0, 0, 0
        began = time.monotonic()
        orders = [[s] for s in sessions] if parallel else [sessions]
        threads = [threading.Thread(target=self._client, args=(order,)) for order in orders]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.took = time.monotonic() - began

    def _post(self, connection, body):
        connection.request("POST", BATCH, body=body, headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        size = 0
        while chunk := answer.read(1 << 20):
            size += len(chunk)
        return answer.status, size

    def _client(self, order):
        server, connection = self.load.server, None
        for index in range(self.posts):
            for session in order:
                if server.gone():
                    break
                body = findings_body(session, index, self.path_bytes)
                began = time.monotonic()
                try:
                    connection = connection or http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                    status, size = self._post(connection, body)
                except (OSError, http.client.HTTPException) as error:
                    if connection is not None:
                        connection.close()
                    connection, status, size = None, type(error).__name__, 0
                took = time.monotonic() - began
                if status == 200:
                    self.load.acks.add(session)
                with self.lock:
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    self.slowest = max(self.slowest, took)
                    self.largest = max(self.largest, size)
        if connection is not None:
            connection.close()

    def ok(self):
        return self.statuses.get(200, 0) == self.posts * len(self.sessions)

    def text(self):
        statuses = ", ".join(f"{count} x {status}" for status, count in self.statuses.items())
        return (f"{len(self.sessions)} x {self.posts} posts of a {self.path_bytes / 1e6:g} MB path in "
                f"{self.took:.0f} s ({statuses or 'none'} of {self.posts * len(self.sessions)}), slowest "
                f"{self.slowest:.1f} s, largest answer {self.largest / 1e6:.1f} MB")


def run_findings(python, name, sessions, path_bytes, parallel=False, after=None):
    """The findings posts beside the fresh probe; then `after(load,
    session)`, given the first session, answers (checks, figures, close)."""
    load = Load(python)
    try:
        fresh = fresh_probe(load)
        posting = FindingsPosts(load, sessions, path_bytes, parallel)
        checks, figures, close = {"every findings post 200": posting.ok()}, [posting.text()], lambda: None
        if after is not None:
            if load.server.gone():
                checks["read after the posts"] = False
                figures.append("no reader: the server is gone")
            else:
                more, text, close = after(load, sessions[0])
                checks.update(more)
                figures.append(text)

        def report():
            return checks | {"fresh posts within 1 s": fresh.ok()}, "; ".join(figures + [fresh.text()])

        return load.end(name, report, close, judge_back=False, measure_back=False)
    finally:
        load.finish()


def analysis_reads(load, session):
    """The session's /analysis read whole over HTTP/1.1, then over HTTP/2."""
    path, reads = ANALYSIS.replace("{id}", session), {}
    for protocol in ("h1", "h2"):
        try:
            reads[protocol] = read_answer(load.server.port, path, protocol == "h2")
        except (OSError, httpx.HTTPError) as error:
            reads[protocol] = (type(error).__name__, None, 0.0)
    h1, h2 = reads["h1"], reads["h2"]
    both = h1[0] == 200 and h2[0] == 200
    parts = []
    for protocol, (status, digest, took) in reads.items():
        text = f"{protocol} {status} in {took:.1f} s"
        if status == 200:
            text += f" sha256 {digest[0][:16]} of {digest[1] / 1e6:.1f} MB"
        elif isinstance(digest, str):
            text += f" said {digest[:80]!r}"
        parts.append(text)
    checks = {"analysis 200 and whole on both": both, "analysis the same on both": both and h1[1] == h2[1]}
    return checks, "/analysis " + ", ".join(parts), lambda: None


def held_for(load):
    """Holds the readers HELD_SECONDS, or until the server is gone: how long,
    as text."""
    began = time.monotonic()
    load.hold(HELD_SECONDS)
    took = time.monotonic() - began
    return f"{took:.0f} s" + (" (until the server was gone)" if load.server.gone() else "")


def unread_readers(count):
    """`count` HTTP/1.1 readers of the session's /analysis that read nothing,
    held HELD_SECONDS."""

    def after(load, session):
        path, sockets, refused = ANALYSIS.replace("{id}", session), [], 0
        for _ in range(count):
            try:
                sockets.append(unread_get(load.server.port, path))
            except OSError:
                refused += 1
        held = held_for(load)
        statuses = unread_statuses(sockets)

        def close():
            for sock in sockets:
                sock.close()

        return {}, (f"{len(sockets)} unread HTTP/1.1 readers of /analysis ({refused} refused) held {held}, "
                    f"answers began {statuses}"), close

    return after


def window_streams(count):
    """One HTTP/2 connection of `count` /analysis streams of window 1, held
    HELD_SECONDS."""

    def after(load, session):
        streams = WindowOneStreams()
        streams.open(load.server.port, ANALYSIS.replace("{id}", session), count)
        held = held_for(load)
        return {}, f"{count} streams held {held}: {streams.text()}", streams.close

    return after


BATCH_ELEMENTS = 1000       # PreToolUse Read elements of the large-answer batch
BATCH_PATH_BYTES = 40       # each naming a file that does not exist
BATCH_READS = ((2e6, False), (5e6, False), (20e6, False), (5e6, True))  # bytes a second, HTTP/2
BATCH_CURL_READS = (("300k", False), ("1m", True))  # curl --limit-rate, HTTP/2
BATCH_DEADLINE = 300        # seconds any one read of it may take
BATCH_APPLIED_WAIT = 120    # seconds the unread client's batch may take to be applied
# The fast read's (sha256, bytes) of this tree, by scenario: the baseline's
# run, which comes after it, is compared with it.
BATCH_REFERENCES = {}


def batch_answer_body(session):
    """One batch of BATCH_ELEMENTS PreToolUse Read elements into `session`,
    each naming a missing path of BATCH_PATH_BYTES
    (/nonexistent/src/module_00001_xxxxxxx.py): every pass quotes every
    reference the session keeps."""
    elements = []
    for index in range(BATCH_ELEMENTS):
        path = f"/nonexistent/src/module_{index + 1:05d}_"
        path += "x" * (BATCH_PATH_BYTES - len(path) - 3) + ".py"
        elements.append({"sessionId": session, "hookName": "PreToolUse", "agentId": "root", "toolName": "Read",
                         "timestamp": FIXED_TIMESTAMP_MS + index,
                         "payload": {"tool_name": "Read", "tool_input": {"file_path": path}}})
    return json.dumps({"agentClass": "claude-code", "events": elements}).encode()


def batch_whole(port, session):
    """The batch posted over HTTP/1.1 and its answer read as fast as it
    comes: (status, answer bytes, seconds)."""
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("POST", BATCH, body=batch_answer_body(session),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return answer.status, answer.read(), time.monotonic() - began
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__, b"", time.monotonic() - began
    finally:
        connection.close()


def answer_checks(status, text):
    """Whether a batch answer is 200, valid JSON, "status" "ok" and counts
    every element."""
    try:
        answer = json.loads(text) if status == 200 else None
    except ValueError:
        answer = None
    return (answer is not None and answer.get("status") == "ok"
            and answer.get("eventsIngested") == BATCH_ELEMENTS and len(answer.get("pipeline", ())) == BATCH_ELEMENTS)


def session_events(port, session):
    """The events the session's detail holds (0 when it cannot be read)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("GET", f"/api/v1/sessions/{session}")
        answer = connection.getresponse()
        body = answer.read()
        return json.loads(body).get("event_count", 0) if answer.status == 200 else 0
    except (OSError, http.client.HTTPException, ValueError):
        return 0
    finally:
        connection.close()


def run_batch_readers(python, name):
    """The large-answer batch read fast, then by each paced reader of
    BATCH_READS and each curl of BATCH_CURL_READS, each into a fresh
    session."""
    base = name.split("@")[0]
    load = Load(python)
    try:
        fresh = fresh_probe(load)
        port = load.server.port
        status, text, took = batch_whole(port, "batch-fast")
        reference = (hashlib.sha256(text).hexdigest(), len(text))
        valid = answer_checks(status, text)
        if valid:
            load.acks.add("batch-fast", BATCH_ELEMENTS)
        figures = [f"fast read {status} in {took:.1f} s: {reference[1] / 1e6:.1f} MB sha256 {reference[0][:16]}"
                   f"{' valid' if valid else ' NOT valid'}"]
        del text
        checks = {"fast answer 200, valid, status ok": valid}
        if base in BATCH_REFERENCES:
            checks["the same bytes as this tree's"] = reference == BATCH_REFERENCES[base]
        else:
            BATCH_REFERENCES[base] = reference
        # Each paced reader and each curl reads the answer of a batch into a
        # fresh session: (session, what is checked, the reader it starts).
        reads = [(f"batch-{'h2' if http2 else 'h1'}-{rate / 1e6:g}", f"{'h2' if http2 else 'h1'} at {rate / 1e6:g} MB/s",
                  lambda body, rate=rate, http2=http2: PacedReader(port, BATCH, rate, http2, BATCH_DEADLINE, body=body))
                 for rate, http2 in BATCH_READS]
        reads += [(f"batch-curl-{'h2' if http2 else 'h1'}-{rate}", f"curl {'h2' if http2 else 'h1'} at {rate}",
                   lambda body, rate=rate, http2=http2: CurlReader(port, BATCH, rate, http2, BATCH_DEADLINE, body=body))
                  for rate, http2 in BATCH_CURL_READS]
        for session, what, start in reads:
            if load.server.gone():
                checks["every paced read"] = False
                break
            reader = start(batch_answer_body(session))
            reader.thread.join()
            # Only a 200 carries the fast read's bytes.
            checks[f"{what} whole and identical"] = reader.same(reference)
            if reader.same(reference):
                load.acks.add(session, BATCH_ELEMENTS)
            figures.append(reader.text(reference))

        def report():
            return checks | {"fresh posts within 1 s": fresh.ok()}, "; ".join(figures + [fresh.text()])

        return load.end(name, report, lambda: None, judge_back=False, measure_back=False)
    finally:
        load.finish()


def run_batch_unread(python, name, posters):
    """The large-answer batch posted by `posters` clients at once, into a
    session each, that read nothing until the head of their answer has come:
    then every element of their batch is stored (the answer goes only once
    the batch is applied, and no batch waits for its client), and the rest
    of the answer, read out after, is whole."""
    load = Load(python)
    try:
        fresh = fresh_probe(load)
        port = load.server.port
        sessions = [f"batch-unread-{n}" for n in range(posters)]
        began = time.monotonic()
        unread = [UnreadPost(connect(port), port, BATCH, batch_answer_body(session)) for session in sessions]
        stored_at_head = []
        for post_, session in zip(unread, sessions):
            came = first_bytes(post_.sock, BATCH_APPLIED_WAIT)
            stored_at_head.append(session_events(port, session) if came else -1)
        heads_in = time.monotonic() - began
        ended = [post_.read_out(WAIT) for post_ in unread]
        for session, stored in zip(sessions, stored_at_head):
            if stored >= BATCH_ELEMENTS:
                load.acks.add(session, BATCH_ELEMENTS)
        checks = {"every batch stored whole when its head came": all(n == BATCH_ELEMENTS for n in stored_at_head),
                  "every answer read out whole": all(end == "whole" for end in ended)}
        figure = (f"{posters} posters: events stored when each head came {sorted(set(stored_at_head))}, "
                  f"the last head after {heads_in:.1f} s; then read out: {unread[0].text()}")

        def report():
            return checks | {"fresh posts within 1 s": fresh.ok()}, "; ".join([figure, fresh.text()])

        return load.end(name, report, lambda: [post_.sock.close() for post_ in unread],
                        judge_back=False, measure_back=False)
    finally:
        load.finish()


def scenarios(python):
    """(name, run) in the order they run; run(name) answers whether it passed."""
    return (
        ("findings-sessions", lambda name: run_findings(
            python, name, [f"findings-{n}" for n in range(4)], 1_900_000)),
        ("findings-analysis", lambda name: run_findings(
            python, name, ["findings-analysis"], 1_900_000, after=analysis_reads)),
        ("findings-readers-h1", lambda name: run_findings(
            python, name, ["findings-read"], 300_000, after=unread_readers(16))),
        ("findings-readers-h2", lambda name: run_findings(
            python, name, ["findings-read"], 300_000, after=window_streams(16))),
        ("findings-readers-1m", lambda name: run_findings(
            python, name, ["findings-read"], 1_000_000, after=unread_readers(4))),
        ("findings-clients", lambda name: run_findings(
            python, name, [f"findings-client-{n}" for n in range(8)], 1_000_000, parallel=True)),
        ("findings-batch-readers", lambda name: run_batch_readers(python, name)),
        ("findings-batch-unread", lambda name: run_batch_unread(python, name, 1)),
        ("findings-batch-unread-10", lambda name: run_batch_unread(python, name, 10)),
    )


GROUPS = {"findings-readers": ["findings-readers-h1", "findings-readers-h2", "findings-readers-1m"],
          "findings-batch": ["findings-batch-readers", "findings-batch-unread", "findings-batch-unread-10"]}


def interpreter(path):
    """The servers start in their home folders: a relative path would not
    name the interpreter there."""
    return os.path.abspath(path) if os.sep in path else path


def run_named(scenarios_of, groups, argv=None):
    """The command line both scripts share: the scenarios named (all when
    none), each run on SERVER_PYTHON's module and, given one, again on the
    baseline's. Exits 1 when any failed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("python", help="the interpreter whose _morva_sdk serves")
    parser.add_argument("names", nargs="*", help="scenario or group names")
    parser.add_argument("--baseline-python", default="", help="an interpreter whose _morva_sdk runs them again")
    args = parser.parse_args(argv)
    raise_descriptor_limit()
    runs = dict(scenarios_of(interpreter(args.python)))
    baseline = dict(scenarios_of(interpreter(args.baseline_python))) if args.baseline_python else {}
    names = [n for arg in args.names for part in arg.split(",") if part for n in groups.get(part, [part])] or list(runs)
    unknown = [n for n in names if n not in runs]
    if unknown:
        sys.exit(f"unknown scenario {', '.join(unknown)}; known: {', '.join(list(runs) + list(groups))}")
    failed = False
    for name in names:
        failed |= not runs[name](name)
        if baseline:
            failed |= not baseline[name](f"{name}@baseline")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    run_named(scenarios, GROUPS)
