"""What a session costs, through `_morva_sdk.serve()` (the run of
bench/session_cost.sh), side by side with a baseline revision in alternating
rounds (baseline, now, now, baseline), each server in a fresh process:

  fresh    SESSIONS (default 30,000) sessions of one small event each, posted
           one by one over one keep-alive connection: the resident set they
           add above the idle server, per session;
  loaded   a start on SAVED (default 100,000) saved sessions of one event
           each (written once by this tree's server, with its own save pass):
           the resident set at the banner and the seconds to it.

Prints each round's figures, then per scenario the median of each side and
now / baseline (target: at most 1.0 beyond noise). Each server is watched
and killed by its PID past MORVA_BENCH_KILL_MIB (bench/served.py).

Usage: session_cost.py SERVER_PYTHON [fresh|loaded ...] [--baseline-python PYTHON]
  ROUNDS (default 2) pairs of rounds; SESSIONS and SAVED as above; every
  server and this driver on SERVER_CPUS (a taskset list, default 0-2).
"""

import argparse
import os
import shutil
import statistics
import sys

from findings import interpreter
from memory_readers import fill_sessions
from served import MIB, Acks, Server, event_body, post_all, raise_descriptor_limit

KIB = 1024
FRESH_SESSIONS = int(os.environ.get("SESSIONS", "30000"))
SAVED_SESSIONS = int(os.environ.get("SAVED", "100000"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
# Every server on the same cores (a taskset list), the driver with them.
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-2")


def cpu_list(text):
    """The CPUs of a taskset list such as "0-2,5"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def fresh(python):
    """KiB of resident set per one-event session, or None when killed."""
    server = Server(python)
    try:
        acks = Acks()
        sessions = (f"cost-{i:06d}" for i in range(FRESH_SESSIONS))
        failed = post_all(server, ((s, event_body(s)) for s in sessions), acks, clients=1)
        if server.killed or failed:
            return None
        return {"KiB a session": (server.settled() - server.idle) / FRESH_SESSIONS / KIB}
    finally:
        server.kill()
        shutil.rmtree(server.home, ignore_errors=True)


def saved_home(python):
    """A home of SAVED_SESSIONS saved sessions of one event each, written by
    the server of `python` on its Ctrl+C."""
    server = Server(python)
    acks = Acks()
    failed = fill_sessions(server, acks, SAVED_SESSIONS)
    code = server.ctrl_c()
    if failed or code != 0:
        sys.exit(f"seeding {SAVED_SESSIONS} saved sessions failed: {failed} batches refused, exit {code}")
    return server.home


def loaded(python, home):
    """The resident set at the banner of a start on `home` and the seconds
    to it; the server is killed, so nothing is saved back."""
    server = Server(python, home)
    try:
        if server.killed:
            return None
        return {"MiB at the banner": server.idle / MIB, "seconds to the banner": server.start_seconds}
    finally:
        server.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("python", help="the interpreter whose _morva_sdk serves")
    parser.add_argument("names", nargs="*", help="fresh, loaded (both by default)")
    parser.add_argument("--baseline-python", default="", help="an interpreter whose _morva_sdk runs them beside")
    args = parser.parse_args()
    names = args.names or ["fresh", "loaded"]
    if set(names) - {"fresh", "loaded"}:
        sys.exit(f"unknown scenario among {' '.join(names)}; known: fresh, loaded")
    pythons = {"now": interpreter(args.python)}
    order = ["now"]
    if args.baseline_python:
        pythons["baseline"] = interpreter(args.baseline_python)
        order = ["baseline", "now", "now", "baseline"]
    raise_descriptor_limit()
    os.sched_setaffinity(0, cpu_list(SERVER_CPUS))
    home = saved_home(pythons["now"]) if "loaded" in names else None
    results = {}
    try:
        for round_ in range(ROUNDS):
            for side in order:
                for name in names:
                    figures = fresh(pythons[side]) if name == "fresh" else loaded(pythons[side], home)
                    print(f"round {round_ + 1} {name:6s} {side:8s} "
                          + ("killed or refused" if figures is None else
                             ", ".join(f"{k} {v:.2f}" for k, v in figures.items())), flush=True)
                    for key, value in (figures or {}).items():
                        results.setdefault((name, key), {}).setdefault(side, []).append(value)
    finally:
        if home:
            shutil.rmtree(home, ignore_errors=True)
    print(f"medians of {ROUNDS * order.count('now')} runs a side; fresh: {FRESH_SESSIONS} sessions, "
          f"loaded: {SAVED_SESSIONS} saved sessions")
    for (name, key), sides in results.items():
        now = statistics.median(sides["now"]) if "now" in sides else float("nan")
        line = f"{name:6s} {key:22s} now {now:9.2f}"
        if "baseline" in sides:
            rev = statistics.median(sides["baseline"])
            line += f"  baseline {rev:9.2f}  now/baseline {now / rev:.2f}"
        print(line)


if __name__ == "__main__":
    main()
