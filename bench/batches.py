"""Batches beside everyone else, through `_morva_sdk.serve()` (bench/batches.sh).

abandoned-batches: twelve HTTP/1.1 clients post 2 MB batches (6,000 small
Notification events over 200 sessions, 30 each) and close at once, again and
again for 6 s, beside four honest posters of the same batches that read
their answers. A fresh 1 kB post and a health read, each on a new connection,
every 0.25 s throughout: all within 2 s (the slowest printed). 30 s after the
start, Ctrl+C: exit 0 within 10 s with "Shutdown complete."; a second start
on its home finds every one of the 200 sessions holding a whole number of
batches (a multiple of 30 events) and every fresh post.
abandoned-batches-x20: the same twenty times, judged on the exits alone.

delete-beside-autosave: 100,000 sessions, then for 70 s (two autosave
passes) creators, deleters and trimmers beside each other: every DELETE
within 1 s (the slowest printed).

Each prints one judgement line; a server past MORVA_BENCH_KILL_MIB is killed.
Usage: python batches.py SERVER_PYTHON [NAME ...] [--baseline-python PY]"""

import http.client
import json
import os
import socket
import threading
import time

from findings import run_named
from served import MIB, WAIT, Server, event_body, finish, judge, post, saved_counts

CLIENTS = 12
HONEST = 4
SESSIONS = 200
PER_SESSION = 30
POSTING = 6.0
CTRL_C_AT = 30.0
EXIT_WITHIN = 10.0
FRESH_WITHIN = 2.0
PROBE_EVERY = 0.25
BODY_LIMIT = 2_097_152


def abandoned_body():
    """6,000 Notification events over SESSIONS sessions, padded to just
    under the body limit."""
    def body(pad):
        events = [{"sessionId": f"abandoned-{i % SESSIONS:03d}", "hookName": "Notification", "agentId": "root",
                   "payload": {"message": "m" * pad}} for i in range(SESSIONS * PER_SESSION)]
        return json.dumps({"agentClass": "claude-code", "events": events}).encode()

    pad = 1
    while len(body(pad + 10)) < BODY_LIMIT:
        pad += 10
    return body(pad)


def post_and_leave(port, body, until):
    """Posts `body` on a new connection and closes it at once, until `until`."""
    head = (f"POST /api/v1/ingest/batch HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    posted = 0
    while time.monotonic() < until:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.settimeout(max(0.1, until - time.monotonic()))
        try:
            sock.sendall(head + body)
            posted += 1
        except OSError:
            pass
        finally:
            sock.close()
    return posted


def post_and_read(port, body, until, applied):
    """Posts `body` and reads its answer, again until `until`; counts the
    batches acknowledged in `applied`."""
    while time.monotonic() < until:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        try:
            connection.request("POST", "/api/v1/ingest/batch", body=body,
                               headers={"Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            if answer.status == 200:
                applied.append(1)
        except (OSError, http.client.HTTPException):
            pass
        finally:
            connection.close()


def timed_get(port, path):
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        answer.read()
        return answer.status, time.monotonic() - began
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__, time.monotonic() - began
    finally:
        connection.close()


class Probes:
    """A fresh post and a health read every PROBE_EVERY s, each on a new
    connection, until stopped: the slowest of each and whether all were 200."""

    def __init__(self, port):
        self.port, self.stop = port, threading.Event()
        self.slowest = {"post": 0.0, "health": 0.0}
        self.failed, self.acked = [], 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            status, took = post(self.port, event_body("fresh"))
            self.acked += status == 200
            self._note("post", status, took)
            self._note("health", *timed_get(self.port, "/api/v1/health"))
            self.stop.wait(PROBE_EVERY)

    def _note(self, what, status, took):
        self.slowest[what] = max(self.slowest[what], took)
        if status != 200:
            self.failed.append(f"{what} {status}")

    def end(self):
        self.stop.set()
        self.thread.join()

    def ok(self):
        return not self.failed and max(self.slowest.values()) <= FRESH_WITHIN

    def text(self):
        return (f"slowest fresh post {self.slowest['post']:.2f} s, health {self.slowest['health']:.2f} s"
                + (f", failed: {', '.join(self.failed[:3])}" if self.failed else ""))


def abandoned_run(python, body):
    """One run: (checks, figures)."""
    server = Server(python)
    try:
        probes = Probes(server.port)
        until = time.monotonic() + POSTING
        counts = []
        acknowledged = []
        clients = [threading.Thread(target=lambda: counts.append(post_and_leave(server.port, body, until)))
                   for _ in range(CLIENTS)]
        clients += [threading.Thread(target=post_and_read, args=(server.port, body, until, acknowledged))
                    for _ in range(HONEST)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        time.sleep(max(0.0, server.began + CTRL_C_AT - time.monotonic()))
        probes.end()
        code = server.ctrl_c(WAIT)
        out = open(os.path.join(server.home, "serve.out")).read()
        sessions = [f"abandoned-{n:03d}" for n in range(SESSIONS)]
        saved, _ = saved_counts(python, server.home, sessions + ["fresh"])
        partial = [s for s in sessions if saved[s] % PER_SESSION]
        applied = sum(saved[s] for s in sessions) // (SESSIONS * PER_SESSION)
        checks = {"fresh posts and health within 2 s": probes.ok(), "exit 0": code == 0,
                  "exit within 10 s": server.exit_seconds <= EXIT_WITHIN,
                  "Shutdown complete.": "Shutdown complete." in out,
                  "whole batches saved": not partial, "fresh posts saved": saved["fresh"] >= probes.acked,
                  "acknowledged batches saved": applied >= len(acknowledged)}
        figures = (f"{sum(counts)} batches posted and left, {len(acknowledged)} acknowledged, {applied} applied; "
                   f"{probes.text()}; exit {code} "
                   f"{server.exit_seconds:.1f} s after Ctrl+C; peak {server.peak / MIB:.0f} MiB"
                   + (f"; {len(partial)} sessions hold part of a batch" if partial else ""))
        return checks, figures
    finally:
        finish(server)


def run_abandoned(python, name, runs):
    body = abandoned_body()
    if runs == 1:
        return judge(name, *abandoned_run(python, body))
    exits = []
    for _ in range(runs):
        checks, _ = abandoned_run(python, body)
        exits.append(checks["exit 0"] and checks["Shutdown complete."] and checks["whole batches saved"])
    return judge(name, {"every exit 0, complete and whole": all(exits)}, f"{sum(exits)} of {runs} runs")


STORE = 100_000
STORE_BATCH = 500
CHURN_SECONDS = 70
DELETE_WITHIN = 1.0


def store_batch(first, count, prefix="stored"):
    events = [{"sessionId": f"{prefix}-{n:06d}", "hookName": "Notification", "agentId": "root",
               "payload": {"message": "hi"}} for n in range(first, first + count)]
    return json.dumps({"events": events}).encode()


def run_delete_beside_autosave(python, name):
    server = Server(python)
    try:
        for first in range(0, STORE, STORE_BATCH):
            status, _ = post(server.port, store_batch(first, STORE_BATCH), path="/api/v1/ingest/batch")
            if status != 200:
                return judge(name, {"store filled": False}, f"a fill batch answered {status}")
        stop = threading.Event()
        deletes = []

        def creator():
            n = 0
            while not stop.is_set():
                post(server.port, store_batch(n, 50, "made"), path="/api/v1/ingest/batch")
                n += 50

        def deleter(offset):
            n = offset
            while not stop.is_set():
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                began = time.monotonic()
                try:
                    connection.request("DELETE", f"/api/v1/sessions/stored-{n % STORE:06d}")
                    connection.getresponse().read()
                    deletes.append(time.monotonic() - began)
                except (OSError, http.client.HTTPException):
                    deletes.append(float("inf"))
                finally:
                    connection.close()
                n += 7

        def trimmer():
            n = 0
            while not stop.is_set():
                post(server.port, event_body(f"stored-{(n * 13) % STORE:06d}"))
                n += 1

        workers = [threading.Thread(target=creator), threading.Thread(target=trimmer)]
        workers += [threading.Thread(target=deleter, args=(k,)) for k in range(4)]
        for worker in workers:
            worker.start()
        stop.wait(CHURN_SECONDS)
        stop.set()
        for worker in workers:
            worker.join()
        slowest = max(deletes, default=0.0)
        mean = sum(deletes) / len(deletes) if deletes else 0.0
        return judge(name, {"every DELETE within 1 s": slowest <= DELETE_WITHIN, "deletes made": bool(deletes)},
                     f"{len(deletes)} deletes beside two autosaves of {STORE} sessions: mean {mean:.3f} s, "
                     f"slowest {slowest:.2f} s; peak {server.peak / MIB:.0f} MiB")
    finally:
        finish(server)


def scenarios(python):
    return (
        ("abandoned-batches", lambda name: run_abandoned(python, name, 1)),
        ("abandoned-batches-x20", lambda name: run_abandoned(python, name, 20)),
        ("delete-beside-autosave", lambda name: run_delete_beside_autosave(python, name)),
    )


if __name__ == "__main__":
    run_named(scenarios, {})
