"""What the server's work costs in CPU, through `_morva_sdk.serve()` (the run
of bench/cpu_cost.sh), side by side with a baseline revision in alternating
rounds (this, baseline, this, baseline...), each round a fresh server in a
fresh home pinned to CPUs 0 and 1 from its start (it sizes its workers by
that), its clients on other CPUs. The server's CPU is its user and system
time (/proc/PID/stat) around the measured phase.

  batch-cpu-16, batch-cpu-100 (batch-cpu: both; batch-cpu-4 when named)
                 16 or 100 posters, spread over four client processes on
                 CPUs 2-4, each posting again and again, for
                 MORVA_BENCH_SECONDS (default 20), a batch just under 2 MiB
                 of 6,000 Notification events, 300 into each of 20 sessions
                 of its own, over a keep-alive connection, reading each
                 answer (acknowledged: 200 with "eventsIngested" 6000). A
                 probe process on CPU 5, every 0.25 s whatever the last one's
                 time (as many against either server), sends a fresh 1 kB
                 post, a health read and a session list read, each on a new
                 connection. After the phase, Ctrl+C; a second start on the
                 same home holds a whole number of batches in every session,
                 every acknowledged batch and every acknowledged fresh post.
                 Prints per round acknowledged batches, CPU-s a batch,
                 batches/s and the fresh posts' p50, p99 and slowest; then
                 the medians and this / baseline. Judged: CPU a batch at most
                 x1.05 the baseline's (with one), this tree's fresh posts'
                 p99 within 0.5 s (16 posters or fewer) or 1.5 s (100), every
                 probe 200, every exit 0, every batch whole and saved.
  audit-cpu      one session of 250 PreToolUse events of a 1.9 MB command
                 (475 MB of audit trail), one warm read of its /audit, then 8
                 curls reading it at once over HTTP/1.1, then 8 over HTTP/2
                 (prior knowledge), the curls on CPUs 2-7. Prints per round
                 the server's CPU-s for each set of 8 and its time; then the
                 medians and this / baseline per protocol. Judged: each ratio
                 at most 1.05 (with a baseline), every read of this tree 200
                 and as long as the warm read.

lanes (run only when named): shared-6, mid-batch, ctrl-c-shared, peak-16.
  shared-6       six posters as in batch-cpu, beside the probe process, but
                 every batch writes the same 20 sessions (cpu-shared-0 to
                 -19), 300 events into each. Prints per round as batch-cpu;
                 then the medians and this / baseline. Judged: batches/s at
                 least x0.95 and CPU a batch at most x1.05 the baseline's
                 (with one), every probe 200, every exit 0, every shared
                 session holding the same whole number of batches (a
                 multiple of 300 events, all 20 equal) and at least as many
                 as the posters' acknowledged ones added up.
  mid-batch      8 posters as in batch-cpu; beside them, instead of the
                 fresh posts and reads, every 0.2 s whatever the last one's
                 time a batch of 129 small Notification events, then one of
                 200, each into a session of its size's own (mid-129,
                 mid-200) on a new connection, timed. Prints per round and
                 size p50, p90, slowest, count and how many were not 200;
                 then both sides' figures pooled over the rounds. Judged on
                 this tree: for each size p50 within 0.2 s and p90 within
                 0.4 s, every answer 200 with "eventsIngested" its size,
                 every exit 0, every batch whole and saved; the baseline's
                 figures are printed beside, not judged.
  ctrl-c-shared  12 posters into the same 20 shared sessions, no probes;
                 after MORVA_BENCH_CTRL_C_SECONDS (default 3) of posting,
                 Ctrl+C while they post, then they stop; a second start on
                 the same home. Prints per run the batches acknowledged, the
                 whole batches every session holds, the exit and its seconds
                 after Ctrl+C; then the median and slowest exit. Judged: every
                 exit 0 within 10 s, the median exit at most x1.2 the
                 baseline's (with one), every shared session holding the
                 same whole number of batches, at least the acknowledged
                 ones.
  peak-16        batch-cpu-16 watching the server's resident set (every
                 2 ms) over the posting phase. Prints per round batch-cpu's
                 figures and the peak in MiB; then the median peaks. Judged:
                 the median peak at most x1.20 the baseline's (with one),
                 every exit 0, every batch whole and saved.

MORVA_BENCH_ROUNDS rounds a side (default 2 for batch-cpu, mid-batch and
peak-16, 3 for audit-cpu and shared-6, 20 runs for ctrl-c-shared).
Needs CPUs 0-7; the driver itself runs on 6 and 7. A server past
MORVA_BENCH_KILL_MIB is killed by its PID (bench/served.py).

Usage: cpu_cost.py SERVER_PYTHON [NAME ...] [--baseline-python PYTHON]
(scenario or group names, comma-separated or not; batch-cpu-16,
batch-cpu-100 and audit-cpu when none is given).
"""

import argparse
import http.client
import json
import math
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter

from batches import BODY_LIMIT, timed_get
from findings import interpreter
from hostile_readers import AUDIT, answer_size, fill_large
from served import MIB, WAIT, Acks, Server, event_body, finish, judge, post, raise_descriptor_limit, saved_counts

SERVER_CPUS = {0, 1}
POSTER_CPUS = {2, 3, 4}
PROBE_CPUS = {5}
READER_CPUS = {2, 3, 4, 5, 6, 7}
DRIVER_CPUS = {6, 7}

SECONDS = float(os.environ.get("MORVA_BENCH_SECONDS", "20"))
ROUNDS = os.environ.get("MORVA_BENCH_ROUNDS")
BATCH = "/api/v1/ingest/batch"
POSTER_PROCESSES = 4
SESSIONS_EACH = 20
PER_SESSION = 300
EVENTS = SESSIONS_EACH * PER_SESSION
PROBE_EVERY = 0.25
FRESH = "fresh"
FRESH_BYTES = 1000
CPU_NOISE = 1.05            # this / baseline within a shared machine's spread
RATE_NOISE = 0.95           # batches/s: this / baseline at least this
PEAK_NOISE = 1.20           # peak resident set: this / baseline
MID_SIZES = (129, 200)      # batches of a mid size: just past 128 events, and 200
MID_EVERY = 0.2
MID_P50 = 0.2
MID_P90 = 0.4
CTRL_C_SECONDS = float(os.environ.get("MORVA_BENCH_CTRL_C_SECONDS", "3"))
EXIT_WITHIN = 10.0
EXIT_NOISE = 1.2            # median exit seconds: this / baseline
INGESTED = re.compile(rb'"eventsIngested":(\d+)')
# The member comes before the events' summaries; no need to search them.
ANSWER_HEAD = 4096

AUDIT_SESSION = "cpu-audit"
READERS = 8
PROTOCOLS = (("HTTP/1.1", "--http1.1"), ("HTTP/2", "--http2-prior-knowledge"))


def rounds(default):
    return int(ROUNDS) if ROUNDS else default


def cpu_seconds(pid):
    """User and system time of `pid` so far (every thread's), NaN once it is
    gone. Fields 14 and 15 of its stat line, counted after its name, which
    may hold spaces."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return float("nan")
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, fraction):
    """Nearest rank; NaN of none."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)] if ordered else float("nan")


def session_id(poster, k):
    return f"cpu-p{poster}-{k}"


def shared_id(k):
    return f"cpu-shared-{k}"


def poster_sessions(poster, shared):
    """The SESSIONS_EACH sessions a poster's batch writes: its own, or the
    ones every poster of a shared scenario writes."""
    return [shared_id(k) if shared else session_id(poster, k) for k in range(SESSIONS_EACH)]


def poster_body(sessions):
    """EVENTS Notification events, PER_SESSION into each of `sessions` in
    turn, padded to one byte under the body limit: the body's length grows
    by one a byte of each message, so two encodings size it."""
    def body(pad, extra=0):
        events = [{"sessionId": sessions[i % SESSIONS_EACH], "hookName": "Notification",
                   "agentId": "root", "payload": {"message": "m" * (pad + (extra if i == 0 else 0))}}
                  for i in range(EVENTS)]
        return json.dumps({"agentClass": "claude-code", "events": events}).encode()

    room = BODY_LIMIT - 1 - len(body(0))
    return body(room // EVENTS, room % EVENTS)


def fresh_body():
    bare = len(event_body(FRESH, payload={"message": ""}))
    return event_body(FRESH, payload={"message": "m" * (FRESH_BYTES - bare)})


def mid_body(size):
    """`size` small Notification events into a session of that size's own."""
    events = [{"sessionId": f"mid-{size}", "hookName": "Notification", "agentId": "root",
               "payload": {"message": "hi"}} for _ in range(size)]
    return json.dumps({"agentClass": "claude-code", "events": events}).encode()


def batch_outcome(status, text, events):
    """An answer's tally: "acknowledged" for a 200 that took all `events`;
    otherwise the status, or how many a 200 says it took."""
    found = INGESTED.search(text, 0, ANSWER_HEAD)
    if status == 200 and found and int(found[1]) == events:
        return "acknowledged"
    return status if status != 200 else f"200 of {found[1].decode() if found else '?'} events"


def post_batches(port, body, until, halt, tally):
    """`body` again and again on a keep-alive connection until `until` or
    `halt`, each answer read whole; counts "acknowledged" or what came
    instead."""
    connection = None
    while time.monotonic() < until and not halt.is_set():
        try:
            connection = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            connection.request("POST", BATCH, body=body, headers={"Content-Type": "application/json"})
            answer = connection.getresponse()
            outcome = batch_outcome(answer.status, answer.read(), EVENTS)
        except (OSError, http.client.HTTPException) as error:
            outcome = type(error).__name__
            if connection is not None:
                connection.close()
            connection = None
        tally[outcome] += 1
        if outcome != "acknowledged":
            # A server that refuses at once is not to be hammered in a loop.
            halt.wait(0.05)
    if connection is not None:
        connection.close()


def poster_process(port, posters, shared, seconds, ready, go, halt, out):
    """One client process: a thread a poster, all starting at `go`, posting
    for `seconds` or until `halt`; puts {poster: tally} on `out`."""
    os.sched_setaffinity(0, POSTER_CPUS)
    bodies = {poster: poster_body(poster_sessions(poster, shared)) for poster in posters}
    tallies = {poster: Counter() for poster in posters}
    ready.put(len(posters))
    go.wait()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=post_batches, args=(port, bodies[p], until, halt, tallies[p]))
               for p in posters]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out.put({poster: dict(tally) for poster, tally in tallies.items()})


def probe_round(port, body, taken):
    """A fresh post, a health read and a list read, each on a new
    connection, one after the other; appends (kind, status, seconds)."""
    taken.append(("post", *post(port, body)))
    taken.append(("health", *timed_get(port, "/api/v1/health")))
    taken.append(("list", *timed_get(port, "/api/v1/sessions")))


def mid_probe(port, size, body, taken):
    """One batch of `size` events on a new connection; appends (size,
    status, seconds), the status 200 only when it took all of them."""
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("POST", BATCH, body=body, headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        outcome = batch_outcome(answer.status, answer.read(), size)
        status = 200 if outcome == "acknowledged" else outcome
    except (OSError, http.client.HTTPException) as error:
        status = type(error).__name__
    finally:
        connection.close()
    taken.append((size, status, time.monotonic() - began))


def probe_process(port, ready, go, stop, out, step=probe_round, args=None, every=PROBE_EVERY):
    """From `go` until `stop`, `step(port, *one of args, taken)` every
    `every` s, taking `args` in turn (a fresh body when None), each in a
    thread of its own: as many probes against a slow server as against a
    fast one, so their work weighs alike in the CPU a batch. Puts [(kind,
    status, seconds)] on `out`."""
    os.sched_setaffinity(0, PROBE_CPUS)
    args, taken, threads = args or [(fresh_body(),)], [], []
    ready.put(0)
    go.wait()
    due = time.monotonic()
    while not stop.is_set():
        threads.append(threading.Thread(target=step, args=(port, *args[len(threads) % len(args)], taken)))
        threads[-1].start()
        due += every
        stop.wait(max(0.0, due - time.monotonic()))
    for thread in threads:
        thread.join()
    out.put(taken)


# What probe_process runs beside the posters: the fresh post, health and list
# reads of batch-cpu.
FRESH_PROBE = (probe_round, None, PROBE_EVERY)


class Clients:
    """The client processes of one round: the posters spread over
    POSTER_PROCESSES processes and, unless `probe` is None, a probe process
    running `probe` (probe_process's step, args and period). `go` starts
    them all; `halt` ends the posters before their `seconds`, `stop` the
    probes."""

    def __init__(self, port, posters, seconds, shared=False, probe=FRESH_PROBE):
        context = multiprocessing.get_context("spawn")
        self.ready, self.posted, self.probed = context.Queue(), context.Queue(), context.Queue()
        self.go, self.halt, self.stop = context.Event(), context.Event(), context.Event()
        groups = [g for g in (list(range(k, posters, POSTER_PROCESSES)) for k in range(POSTER_PROCESSES)) if g]
        self.posters = [context.Process(target=poster_process,
                                        args=(port, g, shared, seconds, self.ready, self.go, self.halt, self.posted))
                        for g in groups]
        probing = (port, self.ready, self.go, self.stop, self.probed, *probe) if probe else None
        self.probes = [context.Process(target=probe_process, args=probing)] if probe else []
        self.processes = self.posters + self.probes

    def start(self):
        """Once every process is ready: their bodies made, waiting for `go`."""
        for process in self.processes:
            process.start()
        for _ in self.processes:
            self.ready.get(timeout=WAIT)

    def tallies(self, timeout):
        """{poster: tally} once every poster process ended."""
        tallies = {}
        for _ in self.posters:
            tallies.update(self.posted.get(timeout=timeout))
        return tallies

    def probes_taken(self):
        """Stops the probes: every probe's (kind, status, seconds)."""
        self.stop.set()
        return self.probed.get(timeout=WAIT) if self.probes else []

    def join(self):
        for process in self.processes:
            process.join(WAIT)

    def end(self):
        for process in self.processes:
            if process.is_alive():
                process.kill()


def acknowledged(tallies, posters):
    return {p: tallies.get(p, {}).get("acknowledged", 0) for p in range(posters)}


def not_acknowledged(tallies):
    refused = Counter()
    for tally in tallies.values():
        refused.update({str(k): v for k, v in tally.items() if k != "acknowledged"})
    return refused


def saved_figures(python, home, posters, shared, acked, fresh_acked=0):
    """A second start on `home`: how many sessions hold part of a batch, how
    many groups of sessions the same batches write hold different counts,
    the acknowledged batches and fresh posts not saved, and the batches
    saved. Posters sharing their sessions are one group, whose acknowledged
    batches add up."""
    groups = ({"shared": (poster_sessions(0, True), sum(acked.values()))} if shared else
              {p: (poster_sessions(p, False), acked[p]) for p in range(posters)})
    sessions = [s for members, _ in groups.values() for s in members]
    saved, _ = saved_counts(python, home, sessions + [FRESH])
    applied = {g: min(saved[s] for s in members) // PER_SESSION for g, (members, _) in groups.items()}
    return {
        "partial": sum(1 for s in sessions if saved[s] % PER_SESSION),
        "unequal": sum(1 for members, _ in groups.values() if len({saved[s] for s in members}) > 1),
        "lost": sum(max(0, n - applied[g]) for g, (_, n) in groups.items()),
        "fresh lost": max(0, fresh_acked - saved[FRESH]),
        "applied": sum(applied.values()),
    }


def batch_round(python, posters, seconds, shared=False, probe=FRESH_PROBE):
    """One server under `posters` posters for `seconds`, writing sessions of
    their own or, `shared`, the same ones: the round's figures."""
    server = Server(python, cpus=SERVER_CPUS)
    clients = Clients(server.port, posters, seconds, shared, probe)
    try:
        clients.start()
        server.reset_peak()
        before, began = cpu_seconds(server.pid), time.monotonic()
        clients.go.set()
        tallies = clients.tallies(seconds + WAIT)
        took, used, peak = time.monotonic() - began, cpu_seconds(server.pid) - before, server.peak
        probes = clients.probes_taken()
        clients.join()
        killed = server.killed_text() if server.killed else None
        code = server.ctrl_c(WAIT)
        acked = acknowledged(tallies, posters)
        fresh = [t for kind, status, t in probes if kind == "post" and status == 200]
        saved = saved_figures(python, server.home, posters, shared, acked, len(fresh))
    finally:
        clients.end()
        finish(server)
    return {
        "acknowledged": sum(acked.values()), "refused": not_acknowledged(tallies), "seconds": took, "cpu": used,
        "per batch": used / sum(acked.values()) if sum(acked.values()) else float("inf"),
        "per second": sum(acked.values()) / took,
        "fresh": [t for kind, _, t in probes if kind == "post"], "probed": probes,
        "probes": len(probes), "not 200": Counter(f"{kind} {status}" for kind, status, _ in probes if status != 200),
        "exit": code, "exit seconds": server.exit_seconds, "killed": killed,
        "peak": peak, "idle": server.idle, **saved,
    }


def ctrl_c_round(python, posters, seconds):
    """One server whose `posters` posters write the shared sessions, Ctrl+C'd
    `seconds` after they began while they still post: the run's figures."""
    server = Server(python, cpus=SERVER_CPUS)
    # The posters post until halted after the exit, not for a time of their own.
    clients = Clients(server.port, posters, seconds + WAIT, shared=True, probe=None)
    try:
        clients.start()
        clients.go.set()
        # The posting phase's length, not a wait for anything to happen.
        time.sleep(seconds)
        code = server.ctrl_c(WAIT)
        killed = server.killed_text() if server.killed else None
        clients.halt.set()
        tallies = clients.tallies(WAIT)
        clients.join()
        acked = acknowledged(tallies, posters)
        saved = saved_figures(python, server.home, posters, True, acked)
    finally:
        clients.end()
        finish(server)
    return {"acknowledged": sum(acked.values()), "refused": not_acknowledged(tallies), "exit": code,
            "exit seconds": server.exit_seconds, "killed": killed, **saved}


def saved_text(figures):
    """What a second start found amiss, and a kill; empty when nothing."""
    f = figures
    text = ""
    if f["partial"] or f["lost"] or f["fresh lost"]:
        text += (f"; {f['partial']} sessions hold part of a batch, {f['lost']} acknowledged batches and "
                 f"{f['fresh lost']} fresh posts not saved")
    if f["unequal"]:
        text += f"; {f['unequal']} groups of sessions written by the same batches hold different counts"
    if f["killed"]:
        text += f"; {f['killed']}"
    return text


def batch_text(figures):
    f = figures
    fresh = f["fresh"]
    text = (f"{f['acknowledged']} batches acknowledged in {f['seconds']:.1f} s ({f['per second']:.1f}/s), "
            f"{f['cpu']:.2f} CPU-s, {f['per batch']:.4f} CPU-s a batch; fresh post p50 "
            f"{percentile(fresh, 0.5):.3f} s p99 {percentile(fresh, 0.99):.3f} s max {max(fresh, default=0):.3f} s; "
            f"{f['probes']} probes, {sum(f['not 200'].values())} not 200; exit {f['exit']} "
            f"{f['exit seconds']:.1f} s after Ctrl+C")
    if f["refused"]:
        text += f"; not acknowledged {dict(f['refused'])}"
    if f["not 200"]:
        text += f"; probes {dict(f['not 200'])}"
    return text + saved_text(f)


def side_by_side(pythons, name, count, play, text, label="round"):
    """`count` rounds a side, this and the baseline in turn, each round's
    figures `play(python)` printed by `text`: {side: [figures]}."""
    results = {side: [] for side in pythons}
    for round_ in range(count):
        for side, python in pythons.items():
            figures = play(python)
            results[side].append(figures)
            print(f"{label} {round_ + 1} {name} {side:8s} {text(figures)}", flush=True)
    return results


def batch_medians(results):
    return {side: {key: statistics.median(r[key] for r in runs) for key in ("per batch", "per second")}
            for side, runs in results.items()}


def pooled_fresh(results):
    """Every round's fresh post times, by side."""
    return {side: [t for r in runs for t in r["fresh"]] for side, runs in results.items()}


def print_batch_medians(medians, pooled):
    for side in medians:
        print(f"  {side:8s} {medians[side]['per batch']:.4f} CPU-s a batch, {medians[side]['per second']:.1f} "
              f"batches/s; fresh post p99 {percentile(pooled[side], 0.99):.3f} s, "
              f"max {max(pooled[side], default=0):.3f} s", flush=True)


def saved_checks(results):
    """Every exit 0 and every acknowledged batch whole and saved, over this
    tree's rounds."""
    return {"every exit 0": all(r["exit"] == 0 for r in results),
            "batches whole and saved": not any(r["partial"] or r["lost"] or r["fresh lost"] for r in results),
            "batches acknowledged": all(r["acknowledged"] for r in results)}


def run_batch_cpu(pythons, name, posters, fresh_limit):
    count, seconds = rounds(2), SECONDS
    results = side_by_side(pythons, name, count, lambda python: batch_round(python, posters, seconds), batch_text)
    medians, pooled = batch_medians(results), pooled_fresh(results)
    print(f"{name}: {posters} posters for {seconds:g} s, medians of the rounds ({count} a side)")
    print_batch_medians(medians, pooled)
    ours = results["this"]
    p99 = percentile(pooled["this"], 0.99)
    checks = {f"fresh post p99 within {fresh_limit:g} s": p99 <= fresh_limit,
              "every probe 200": not any(r["not 200"] for r in ours)}
    checks.update(saved_checks(ours))
    text = f"{medians['this']['per batch']:.4f} CPU-s a batch"
    if "baseline" in pythons:
        ratio = medians["this"]["per batch"] / medians["baseline"]["per batch"]
        checks[f"CPU a batch within x{CPU_NOISE:g} of the baseline"] = ratio <= CPU_NOISE
        text += f" vs baseline {medians['baseline']['per batch']:.4f} (x{ratio:.3f})"
        text += (f"; batches/s x{medians['this']['per second'] / medians['baseline']['per second']:.3f}; "
                 f"fresh post p99 {p99:.3f} s vs {percentile(pooled['baseline'], 0.99):.3f} s")
    else:
        text += f", {medians['this']['per second']:.1f} batches/s; fresh post p99 {p99:.3f} s"
    return judge(name, checks, text)


def run_shared(pythons, name, posters):
    count, seconds = rounds(3), SECONDS
    results = side_by_side(pythons, name, count,
                           lambda python: batch_round(python, posters, seconds, shared=True), batch_text)
    medians, pooled = batch_medians(results), pooled_fresh(results)
    print(f"{name}: {posters} posters into the same {SESSIONS_EACH} sessions for {seconds:g} s, medians of the "
          f"rounds ({count} a side)")
    print_batch_medians(medians, pooled)
    ours = results["this"]
    checks = {"every probe 200": not any(r["not 200"] for r in ours)}
    checks.update(saved_checks(ours))
    checks["shared sessions equal"] = not any(r["unequal"] for r in ours)
    text = f"{medians['this']['per second']:.1f} batches/s, {medians['this']['per batch']:.4f} CPU-s a batch"
    if "baseline" in pythons:
        rate = medians["this"]["per second"] / medians["baseline"]["per second"]
        cost = medians["this"]["per batch"] / medians["baseline"]["per batch"]
        checks[f"batches/s at least x{RATE_NOISE:g} the baseline's"] = rate >= RATE_NOISE
        checks[f"CPU a batch within x{CPU_NOISE:g} of the baseline"] = cost <= CPU_NOISE
        text += (f" vs baseline {medians['baseline']['per second']:.1f}/s, {medians['baseline']['per batch']:.4f} "
                 f"(x{rate:.3f}, x{cost:.3f})")
    return judge(name, checks, text + f"; fresh post p99 {percentile(pooled['this'], 0.99):.3f} s")


def mid_answers(results, size):
    """(status, seconds) of every batch of `size` events over `results`."""
    return [(status, t) for r in results for kind, status, t in r["probed"] if kind == size]


def answers_text(size, answers):
    times = [t for _, t in answers]
    wrong = Counter(str(status) for status, _ in answers if status != 200)
    text = (f"{size} events p50 {percentile(times, 0.5):.3f} s p90 {percentile(times, 0.9):.3f} s "
            f"max {max(times, default=0):.3f} s of {len(times)}, {sum(wrong.values())} not 200")
    return text + (f" {dict(wrong)}" if wrong else "")


def mid_text(figures):
    f = figures
    text = (f"{f['acknowledged']} batches acknowledged ({f['per second']:.1f}/s); "
            + "; ".join(answers_text(size, mid_answers([f], size)) for size in MID_SIZES)
            + f"; exit {f['exit']} {f['exit seconds']:.1f} s after Ctrl+C")
    if f["refused"]:
        text += f"; not acknowledged {dict(f['refused'])}"
    return text + saved_text(f)


def run_mid_batch(pythons, name, posters):
    count = rounds(2)
    probe = (mid_probe, [(size, mid_body(size)) for size in MID_SIZES], MID_EVERY)
    results = side_by_side(pythons, name, count,
                           lambda python: batch_round(python, posters, SECONDS, probe=probe), mid_text)
    print(f"{name}: batches of {' and '.join(map(str, MID_SIZES))} events in turn every {MID_EVERY:g} s beside "
          f"{posters} posters for {SECONDS:g} s, pooled over the rounds ({count} a side)")
    for side, runs in results.items():
        print(f"  {side:8s} " + "; ".join(answers_text(size, mid_answers(runs, size)) for size in MID_SIZES),
              flush=True)
    checks, parts = {}, []
    for size in MID_SIZES:
        times = {side: [t for _, t in mid_answers(runs, size)] for side, runs in results.items()}
        p50, p90 = percentile(times["this"], 0.5), percentile(times["this"], 0.9)
        checks[f"{size} events p50 within {MID_P50:g} s"] = p50 <= MID_P50
        checks[f"{size} events p90 within {MID_P90:g} s"] = p90 <= MID_P90
        part = f"{size} events p50 {p50:.3f} s p90 {p90:.3f} s"
        if "baseline" in pythons:
            part += (f" (baseline {percentile(times['baseline'], 0.5):.3f} s, "
                     f"{percentile(times['baseline'], 0.9):.3f} s)")
        parts.append(part)
    answers = [mid_answers(results["this"], size) for size in MID_SIZES]
    checks["every answer 200 of its events"] = all(a and all(status == 200 for status, _ in a) for a in answers)
    checks.update(saved_checks(results["this"]))
    return judge(name, checks, "; ".join(parts))


def ctrl_c_text(figures):
    f = figures
    text = (f"{f['acknowledged']} batches acknowledged, each session holds {f['applied']}; exit {f['exit']} "
            f"{f['exit seconds']:.2f} s after Ctrl+C")
    if f["refused"]:
        text += f"; not acknowledged {dict(f['refused'])}"
    return text + saved_text(f)


def run_ctrl_c_shared(pythons, name, posters):
    count = rounds(20)
    results = side_by_side(pythons, name, count, lambda python: ctrl_c_round(python, posters, CTRL_C_SECONDS),
                           ctrl_c_text, "run")
    exits = {side: [r["exit seconds"] for r in runs] for side, runs in results.items()}
    print(f"{name}: {posters} posters into the same {SESSIONS_EACH} sessions, Ctrl+C after {CTRL_C_SECONDS:g} s "
          f"of posting ({count} a side)")
    for side, seconds in exits.items():
        print(f"  {side:8s} exit median {statistics.median(seconds):.2f} s, max {max(seconds):.2f} s", flush=True)
    ours = results["this"]
    median = statistics.median(exits["this"])
    checks = {f"every exit 0 within {EXIT_WITHIN:g} s":
              all(r["exit"] == 0 and r["exit seconds"] <= EXIT_WITHIN for r in ours),
              "every session whole and equal": not any(r["partial"] or r["unequal"] for r in ours),
              "none acknowledged lost": not any(r["lost"] for r in ours),
              "batches acknowledged": all(r["acknowledged"] for r in ours)}
    text = f"exit median {median:.2f} s, max {max(exits['this']):.2f} s"
    if "baseline" in pythons:
        ratio = median / statistics.median(exits["baseline"])
        checks[f"median exit within x{EXIT_NOISE:g} of the baseline"] = ratio <= EXIT_NOISE
        text += f" vs baseline {statistics.median(exits['baseline']):.2f} s (x{ratio:.3f})"
    return judge(name, checks, text + f"; {sum(r['acknowledged'] for r in ours)} batches acknowledged")


def peak_text(figures):
    return f"{batch_text(figures)}; peak {figures['peak'] / MIB:.0f} MiB (idle {figures['idle'] / MIB:.0f} MiB)"


def run_peak(pythons, name, posters):
    count = rounds(2)
    results = side_by_side(pythons, name, count, lambda python: batch_round(python, posters, SECONDS), peak_text)
    peaks = {side: statistics.median(r["peak"] for r in runs) for side, runs in results.items()}
    print(f"{name}: {posters} posters for {SECONDS:g} s, the server's peak resident set over the phase, medians "
          f"of the rounds ({count} a side)")
    for side, peak in peaks.items():
        print(f"  {side:8s} {peak / MIB:.0f} MiB", flush=True)
    checks = saved_checks(results["this"])
    text = f"peak {peaks['this'] / MIB:.0f} MiB"
    if "baseline" in pythons:
        ratio = peaks["this"] / peaks["baseline"]
        checks[f"peak within x{PEAK_NOISE:g} of the baseline"] = ratio <= PEAK_NOISE
        text += f" vs baseline {peaks['baseline'] / MIB:.0f} MiB (x{ratio:.3f})"
    return judge(name, checks, text)


def curl_readers(url, flag):
    """READERS curls at once, on READER_CPUS: [(status, bytes)] as they
    report them (000 when one got no answer)."""
    cpus = ",".join(map(str, sorted(READER_CPUS)))
    curls = [subprocess.Popen(["taskset", "-c", cpus, "curl", "-s", "-o", "/dev/null", "--max-time", str(WAIT),
                               "-w", "%{http_code} %{size_download}", flag, url],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for _ in range(READERS)]
    reads = []
    for curl in curls:
        out, _ = curl.communicate()
        status, _, size = out.strip().partition(" ")
        reads.append((int(status) if status.isdigit() else 0, int(size) if size.isdigit() else 0))
    return reads


def audit_round(python):
    """One server holding the 475 MB session: the round's figures."""
    server = Server(python, cpus=SERVER_CPUS)
    try:
        failed = fill_large(server, Acks(), AUDIT_SESSION)
        path = AUDIT.replace("{id}", AUDIT_SESSION)
        try:
            warm = answer_size(server.port, path)
        except (OSError, http.client.HTTPException) as error:
            warm = (type(error).__name__, 0)
        sets = {}
        for protocol, flag in PROTOCOLS:
            before, began = cpu_seconds(server.pid), time.monotonic()
            reads = curl_readers(server.base + path, flag)
            sets[protocol] = {"cpu": cpu_seconds(server.pid) - before, "seconds": time.monotonic() - began,
                              "whole": sum(1 for read in reads if read == (200, warm[1])), "reads": reads}
        return {"fill failed": failed, "warm": warm, "sets": sets,
                "killed": server.killed_text() if server.killed else None}
    finally:
        finish(server)


def audit_whole(figures):
    return (not figures["fill failed"] and figures["warm"][0] == 200
            and all(s["whole"] == READERS for s in figures["sets"].values()))


def audit_text(figures):
    status, size = figures["warm"]
    text = f"warm read {status} {size / MIB:.1f} MiB"
    for protocol, s in figures["sets"].items():
        text += f"; {protocol} {s['cpu']:.2f} CPU-s in {s['seconds']:.1f} s, {s['whole']}/{READERS} whole"
        if s["whole"] != READERS:
            text += f" {sorted(Counter(s['reads']).items())}"
    if figures["fill failed"]:
        text += f"; {figures['fill failed']} fill posts not 200"
    if figures["killed"]:
        text += f"; {figures['killed']}"
    return text


def run_audit_cpu(pythons, name):
    count = rounds(3)
    results = side_by_side(pythons, name, count, audit_round, audit_text)
    medians = {side: {p: statistics.median(r["sets"][p]["cpu"] for r in runs) for p, _ in PROTOCOLS}
               for side, runs in results.items()}
    print(f"{name}: {READERS} readers a protocol, server CPU-s a set, medians of the rounds ({count} a side)")
    for side in pythons:
        print(f"  {side:8s} " + ", ".join(f"{p} {medians[side][p]:.2f}" for p, _ in PROTOCOLS), flush=True)
    checks = {"every read 200 and whole": all(audit_whole(r) for r in results["this"])}
    parts = []
    for protocol, _ in PROTOCOLS:
        part = f"{protocol} {medians['this'][protocol]:.2f} CPU-s"
        if "baseline" in pythons:
            ratio = medians["this"][protocol] / medians["baseline"][protocol]
            checks[f"{protocol} CPU within x{CPU_NOISE:g} of the baseline"] = ratio <= CPU_NOISE
            part += f" vs baseline {medians['baseline'][protocol]:.2f} (x{ratio:.3f})"
        parts.append(part)
    return judge(name, checks, "; ".join(parts) + f" for {READERS} reads")


def scenarios(pythons):
    return (
        ("batch-cpu-4", lambda name: run_batch_cpu(pythons, name, 4, 0.5)),
        ("batch-cpu-16", lambda name: run_batch_cpu(pythons, name, 16, 0.5)),
        ("batch-cpu-100", lambda name: run_batch_cpu(pythons, name, 100, 1.5)),
        ("audit-cpu", lambda name: run_audit_cpu(pythons, name)),
        ("shared-6", lambda name: run_shared(pythons, name, 6)),
        ("mid-batch", lambda name: run_mid_batch(pythons, name, 8)),
        ("ctrl-c-shared", lambda name: run_ctrl_c_shared(pythons, name, 12)),
        ("peak-16", lambda name: run_peak(pythons, name, 16)),
    )


GROUPS = {"batch-cpu": ["batch-cpu-16", "batch-cpu-100"],
          "lanes": ["shared-6", "mid-batch", "ctrl-c-shared", "peak-16"]}
DEFAULT = ["batch-cpu-16", "batch-cpu-100", "audit-cpu"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("python", help="the interpreter whose _morva_sdk serves")
    parser.add_argument("names", nargs="*", help="scenario or group names")
    parser.add_argument("--baseline-python", default="", help="an interpreter whose _morva_sdk runs beside")
    args = parser.parse_args()
    pythons = {"this": interpreter(args.python)}
    if args.baseline_python:
        pythons["baseline"] = interpreter(args.baseline_python)
    runs = dict(scenarios(pythons))
    names = [n for arg in args.names for part in arg.split(",") if part for n in GROUPS.get(part, [part])] or DEFAULT
    unknown = [n for n in names if n not in runs]
    if unknown:
        sys.exit(f"unknown scenario {', '.join(unknown)}; known: {', '.join(list(runs) + list(GROUPS))}")
    missing = (SERVER_CPUS | POSTER_CPUS | PROBE_CPUS | READER_CPUS | DRIVER_CPUS) - os.sched_getaffinity(0)
    if missing:
        sys.exit(f"CPUs {sorted(missing)} are not ours: the server, the clients and this driver each need their own")
    raise_descriptor_limit()
    os.sched_setaffinity(0, DRIVER_CPUS)
    failed = False
    for name in names:
        failed |= not runs[name](name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
