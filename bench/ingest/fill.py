"""Fills sessions for bench/ingest.sh's full-session load: posts the realistic
session stream (the templates of templates.py) through POST /api/v1/ingest/batch,
50 events a batch, until each session id `<prefix><n>` (n < ids) has received
`events` events, so every session holds its full list of kept events when the
measured load starts. Batches go over `connections` keep-alive connections at
once; any answer other than 200 stops the fill.

Usage: fill.py BASE_URL TEMPLATES PREFIX IDS EVENTS [CONNECTIONS]"""

import http.client
import sys
import threading
import urllib.parse

PER_BATCH = 50


def main():
    base, templates_path, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
    ids, events = int(sys.argv[4]), int(sys.argv[5])
    connections = int(sys.argv[6]) if len(sys.argv) > 6 else 16
    templates = [line for line in open(templates_path).read().splitlines() if line]
    url = urllib.parse.urlsplit(base)

    # One job per session and round: round r sends events r*50 .. r*50+49 of
    # the stream, so each session sees the stream in order.
    rounds = (events + PER_BATCH - 1) // PER_BATCH
    jobs = [(r, n) for r in range(rounds) for n in range(ids)]
    lock = threading.Lock()
    failures = []

    def body(round_number, n):
        sid = f"{prefix}{n}"
        first = round_number * PER_BATCH
        count = min(PER_BATCH, events - first)
        parts = [templates[(first + i) % len(templates)].replace("@SID@", sid) for i in range(count)]
        return '{"agentClass":"claude-code","events":[' + ",".join(parts) + "]}"

    def worker(offset):
        conn = http.client.HTTPConnection(url.hostname, url.port)
        # Jobs are dealt round-robin, so the rounds of one session stay in order
        # only if one worker owns all of a session's jobs: session n belongs to
        # worker n % connections.
        for round_number, n in jobs:
            if n % connections != offset or failures:
                continue
            conn.request("POST", "/api/v1/ingest/batch", body(round_number, n),
                         {"Content-Type": "application/json"})
            answer = conn.getresponse()
            answer.read()
            if answer.status != 200:
                with lock:
                    failures.append(f"{prefix}{n}: HTTP {answer.status}")
        conn.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        print("fill failed: " + failures[0], file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
