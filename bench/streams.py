"""Driver of bench/streams.sh (standard library only).

    streams.py FIXTURE [SECONDS]

Starts the stream fixture, then for Server-Sent Events and then WebSocket opens
100 subscribers from 4 client processes and publishes at 250, 1,000 and 4,000
events a second, then as fast as one publisher can, each step for SECONDS.
Prints per step the published and delivered events a second, the ratio
delivered / (published x 100) and the skipped events (WebSocket: the counts
of the lag notices; event streams skip in silence: what never arrived); during the 1,000 step
wrk loads GET /api/v1/health, next to its figure on the idle server measured
first. The targets (ratio 1.0 and nothing skipped at 1,000 events a second,
health at least half its idle figure) are checked at the end.
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUBSCRIBERS = 100
CLIENT_PROCESSES = 4
RATES = [250, 1000, 4000, None]  # None: unpaced
TARGET_RATE = 1000
UNPACED_BATCH = 1000


class Lines:
    def __init__(self, process):
        self.process = process
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.process.stdout.readline, ""):
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def next(self, timeout=60):
        line = self.queue.get(timeout=timeout)
        if line is None:
            raise RuntimeError(f"process ended: {self.process.stderr.read()}")
        return line

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()


def start(command, env=None):
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    return Lines(process)


def wrk(port, seconds):
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", f"http://127.0.0.1:{port}/api/v1/health"],
                         capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    fixture_path = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home)
    env.pop("USERPROFILE", None)
    fixture = start([fixture_path], env)
    try:
        port = int(fixture.next().removeprefix("port "))

        def command(text):
            fixture.send(text)
            return fixture.next()

        idle_health = wrk(port, seconds)
        print(f"GET /api/v1/health on the idle server: {idle_health:,.0f} requests/s")
        print(f"{SUBSCRIBERS} subscribers from {CLIENT_PROCESSES} processes, {seconds} s per step")
        print(f"{'kind':<10}{'step':>10}{'published/s':>14}{'delivered/s':>14}{'ratio':>8}{'skipped':>10}"
              f"{'health/s':>12}")
        checks = []
        for kind in ["sse", "ws"]:
            session = f"bench-{kind}"
            assert command(f"create {session}") == "ok"
            clients = [start([sys.executable, os.path.join(HERE, "stream_clients.py"), str(port), kind,
                              str(SUBSCRIBERS // CLIENT_PROCESSES), session]) for _ in range(CLIENT_PROCESSES)]
            for client in clients:
                assert client.next() == "ready"
            assert command(f"receivers {session}") == f"receivers {SUBSCRIBERS}"

            def report():
                totals = [0, 0, 0]
                for client in clients:
                    client.send("report")
                for client in clients:
                    numbers = [int(n) for n in re.findall(r"\d+", client.next())]
                    totals = [a + b for a, b in zip(totals, numbers)]
                return totals

            for rate in RATES:
                report()  # counts start now
                health = None
                begun = time.monotonic()
                if rate is None:
                    published = 0
                    while time.monotonic() - begun < seconds:
                        assert command(f"publish {session} {UNPACED_BATCH}") == "ok"
                        published += UNPACED_BATCH
                else:
                    fixture.send(f"pace {session} {rate} {seconds}")
                    if rate == TARGET_RATE:
                        health = wrk(port, seconds)
                    published = int(fixture.next().removeprefix("paced "))
                elapsed = time.monotonic() - begun
                # What is still on its way arrives within a moment.
                delivered, skipped, closed = report()
                for _ in range(50):
                    time.sleep(0.1)
                    more = report()
                    if more[0] == 0 and more[1] == 0:
                        break
                    delivered, skipped, closed = delivered + more[0], skipped + more[1], closed + more[2]
                ratio = delivered / (published * SUBSCRIBERS)
                if kind == "sse":
                    # An event stream skips in silence: what never arrived.
                    skipped = published * SUBSCRIBERS - delivered
                step = "unpaced" if rate is None else str(rate)
                print(f"{kind:<10}{step:>10}{published / elapsed:>14,.0f}{delivered / elapsed:>14,.0f}"
                      f"{ratio:>8.3f}{skipped:>10}{'' if health is None else f'{health:>12,.0f}'}", flush=True)
                if rate == TARGET_RATE:
                    checks.append((f"{kind} at {rate}/s: ratio {ratio:.3f}, skipped {skipped}",
                                   round(ratio, 3) == 1.0 and skipped == 0))
                    checks.append((f"{kind} at {rate}/s: health {health / idle_health:.2f} x idle",
                                   health >= 0.5 * idle_health))
            for client in clients:
                client.process.stdin.close()
                client.process.wait(timeout=30)
            assert command(f"delete {session}") == "ok"
        failed = [text for text, ok in checks if not ok]
        for text, ok in checks:
            print(("met    " if ok else "MISSED ") + text)
        return 1 if failed else 0
    finally:
        fixture.process.send_signal(signal.SIGINT)
        try:
            fixture.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            fixture.process.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
