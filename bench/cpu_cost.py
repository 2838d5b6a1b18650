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

MORVA_BENCH_ROUNDS rounds a side (default 2 for batch-cpu, 3 for audit-cpu).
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


def poster_body(poster):
    """EVENTS Notification events, PER_SESSION into each of the poster's
    sessions in turn, padded to one byte under the body limit: the body's
    length grows by one a byte of each message, so two encodings size it."""
    def body(pad, extra=0):
        events = [{"sessionId": session_id(poster, i % SESSIONS_EACH), "hookName": "Notification",
                   "agentId": "root", "payload": {"message": "m" * (pad + (extra if i == 0 else 0))}}
                  for i in range(EVENTS)]
        return json.dumps({"agentClass": "claude-code", "events": events}).encode()

    room = BODY_LIMIT - 1 - len(body(0))
    return body(room // EVENTS, room % EVENTS)


def fresh_body():
    bare = len(event_body(FRESH, payload={"message": ""}))
    return event_body(FRESH, payload={"message": "m" * (FRESH_BYTES - bare)})


def post_batches(port, body, until, tally):
    """`body` again and again on a keep-alive connection until `until`, each
    answer read whole; counts "acknowledged" or what came instead."""
    connection = None
    while time.monotonic() < until:
        try:
            connection = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            connection.request("POST", BATCH, body=body, headers={"Content-Type": "application/json"})
            answer = connection.getresponse()
            text = answer.read()
            found = INGESTED.search(text, 0, ANSWER_HEAD)
            outcome = "acknowledged" if answer.status == 200 and found and int(found[1]) == EVENTS else \
                answer.status if answer.status != 200 else f"200 of {found[1].decode() if found else '?'} events"
        except (OSError, http.client.HTTPException) as error:
            outcome = type(error).__name__
            if connection is not None:
                connection.close()
            connection = None
        tally[outcome] += 1
        if outcome != "acknowledged":
            # A server that refuses at once is not to be hammered in a loop.
            time.sleep(0.05)
    if connection is not None:
        connection.close()


def poster_process(port, posters, seconds, ready, go, out):
    """One client process: a thread a poster, all starting at `go`; puts
    {poster: tally} on `out`."""
    os.sched_setaffinity(0, POSTER_CPUS)
    bodies = {poster: poster_body(poster) for poster in posters}
    tallies = {poster: Counter() for poster in posters}
    ready.put(len(posters))
    go.wait()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=post_batches, args=(port, bodies[p], until, tallies[p])) for p in posters]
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


def probe_process(port, ready, go, stop, out):
    """From `go` until `stop`, a probe round every PROBE_EVERY s, each in a
    thread of its own: as many rounds against a slow server as against a
    fast one, so their work weighs alike in the CPU a batch. Puts [(kind,
    status, seconds)] on `out`."""
    os.sched_setaffinity(0, PROBE_CPUS)
    body, taken, threads = fresh_body(), [], []
    ready.put(0)
    go.wait()
    due = time.monotonic()
    while not stop.is_set():
        threads.append(threading.Thread(target=probe_round, args=(port, body, taken)))
        threads[-1].start()
        due += PROBE_EVERY
        stop.wait(max(0.0, due - time.monotonic()))
    for thread in threads:
        thread.join()
    out.put(taken)


def batch_round(python, posters, seconds):
    """One server under `posters` posters for `seconds`: the round's figures."""
    server = Server(python, cpus=SERVER_CPUS)
    context = multiprocessing.get_context("spawn")
    ready, posted, probed = context.Queue(), context.Queue(), context.Queue()
    go, stop = context.Event(), context.Event()
    groups = [g for g in (list(range(k, posters, POSTER_PROCESSES)) for k in range(POSTER_PROCESSES)) if g]
    clients = [context.Process(target=poster_process, args=(server.port, g, seconds, ready, go, posted))
               for g in groups]
    probe = context.Process(target=probe_process, args=(server.port, ready, go, stop, probed))
    try:
        for process in clients + [probe]:
            process.start()
        for _ in clients + [probe]:
            ready.get(timeout=WAIT)
        before, began = cpu_seconds(server.pid), time.monotonic()
        go.set()
        tallies = {}
        for _ in clients:
            tallies.update(posted.get(timeout=seconds + WAIT))
        took, used = time.monotonic() - began, cpu_seconds(server.pid) - before
        stop.set()
        probes = probed.get(timeout=WAIT)
        for process in clients + [probe]:
            process.join(WAIT)
        killed = server.killed_text() if server.killed else None
        code = server.ctrl_c(WAIT)
        sessions = [session_id(p, k) for p in range(posters) for k in range(SESSIONS_EACH)]
        saved, _ = saved_counts(python, server.home, sessions + [FRESH])
    finally:
        for process in clients + [probe]:
            if process.is_alive():
                process.kill()
        finish(server)
    acked = {p: tallies.get(p, {}).get("acknowledged", 0) for p in range(posters)}
    refused = Counter()
    for tally in tallies.values():
        refused.update({str(k): v for k, v in tally.items() if k != "acknowledged"})
    applied = {p: min(saved[session_id(p, k)] for k in range(SESSIONS_EACH)) // PER_SESSION for p in range(posters)}
    fresh = [t for kind, status, t in probes if kind == "post" and status == 200]
    return {
        "acknowledged": sum(acked.values()), "refused": refused, "seconds": took, "cpu": used,
        "per batch": used / sum(acked.values()) if sum(acked.values()) else float("inf"),
        "per second": sum(acked.values()) / took,
        "fresh": [t for kind, _, t in probes if kind == "post"],
        "probes": len(probes), "not 200": Counter(f"{kind} {status}" for kind, status, _ in probes if status != 200),
        "exit": code, "exit seconds": server.exit_seconds, "killed": killed,
        "partial": sum(1 for s in sessions if saved[s] % PER_SESSION),
        "lost": sum(max(0, acked[p] - applied[p]) for p in range(posters)),
        "fresh lost": max(0, len(fresh) - saved[FRESH]),
    }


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
    if f["partial"] or f["lost"] or f["fresh lost"]:
        text += (f"; {f['partial']} sessions hold part of a batch, {f['lost']} acknowledged batches and "
                 f"{f['fresh lost']} fresh posts not saved")
    if f["killed"]:
        text += f"; {f['killed']}"
    return text


def run_batch_cpu(pythons, name, posters, fresh_limit):
    count, seconds = rounds(2), SECONDS
    results = {side: [] for side in pythons}
    for round_ in range(count):
        for side, python in pythons.items():
            figures = batch_round(python, posters, seconds)
            results[side].append(figures)
            print(f"round {round_ + 1} {name} {side:8s} {batch_text(figures)}", flush=True)
    medians = {side: {key: statistics.median(r[key] for r in runs) for key in ("per batch", "per second")}
               for side, runs in results.items()}
    pooled = {side: [t for r in runs for t in r["fresh"]] for side, runs in results.items()}
    print(f"{name}: {posters} posters for {seconds:g} s, medians of the rounds ({count} a side)")
    for side in pythons:
        print(f"  {side:8s} {medians[side]['per batch']:.4f} CPU-s a batch, {medians[side]['per second']:.1f} "
              f"batches/s; fresh post p99 {percentile(pooled[side], 0.99):.3f} s, "
              f"max {max(pooled[side], default=0):.3f} s", flush=True)
    ours = results["this"]
    p99 = percentile(pooled["this"], 0.99)
    checks = {f"fresh post p99 within {fresh_limit:g} s": p99 <= fresh_limit,
              "every probe 200": not any(r["not 200"] for r in ours),
              "every exit 0": all(r["exit"] == 0 for r in ours),
              "batches whole and saved": not any(r["partial"] or r["lost"] or r["fresh lost"] for r in ours),
              "batches acknowledged": all(r["acknowledged"] for r in ours)}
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
    results = {side: [] for side in pythons}
    for round_ in range(count):
        for side, python in pythons.items():
            figures = audit_round(python)
            results[side].append(figures)
            print(f"round {round_ + 1} {name} {side:8s} {audit_text(figures)}", flush=True)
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
    )


GROUPS = {"batch-cpu": ["batch-cpu-16", "batch-cpu-100"]}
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
