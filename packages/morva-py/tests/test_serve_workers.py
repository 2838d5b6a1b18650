"""serve() runs one runtime thread per core the process may use, and as many
lane threads for large batches: a server started under a narrowed CPU
affinity (as `taskset` leaves it) runs twice as many threads as the affinity
has CPUs, the calling thread among them."""
import os
import time
import urllib.request

import pytest

from conftest import WAIT

pytestmark = pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")


def thread_count(server):
    return len(os.listdir(f"/proc/{server.process.pid}/task"))


def start_on(live_server, cpus):
    """A server whose process may run on `cpus` only: the affinity of the
    thread that starts it, which the child inherits; restored after."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return live_server()
    finally:
        os.sched_setaffinity(0, before)


def settled_threads(server, expected):
    """The thread count once serving: the workers are started beside the
    banner, so the count is awaited up to `expected` (with a deadline), then
    read again after a request has been answered."""
    deadline = time.monotonic() + WAIT
    while thread_count(server) < expected and time.monotonic() < deadline:
        time.sleep(0.01)
    with urllib.request.urlopen(f"{server.base}/api/v1/health", timeout=WAIT) as answer:
        assert answer.status == 200
    return thread_count(server)


def test_one_runtime_thread_per_core_of_the_affinity(live_server):
    allowed = sorted(os.sched_getaffinity(0))
    # One CPU: the calling thread alone drives the runtime, beside one lane;
    # serve() starts no other thread.
    assert settled_threads(start_on(live_server, allowed[:1]), 2) == 2
    # Every CPU: two each, or as many as a cgroup CPU quota allows.
    everything = settled_threads(start_on(live_server, allowed), 2 * len(allowed))
    assert 2 <= everything <= 2 * len(allowed) and everything % 2 == 0
    for count in (2, 3):
        if count > len(allowed):
            continue
        expected = min(2 * count, everything)
        assert settled_threads(start_on(live_server, allowed[:count]), expected) == expected, f"{count} CPUs"
