"""Readers of the answers that grow with a session, through `_morva_sdk.serve()`:
one session of large events (250 of a 1.9 MB command, or 1,000 of a 200 KB
tool result), then clients looping GET on its audit trail, its replay or its
analysis for a while. For each scenario: reads answered 200 and their size,
the peak resident set above the filled server's, and what is left once the
readers stop. A server past MORVA_BENCH_KILL_MIB (default 4096) MiB is
killed by its PID and the scenario reported "killed".
Usage: python3 bench/answer_readers.py PYTHON [seconds]"""

import http.client
import json
import os
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_bound import MIB, Server, envelope, killed_text, post_many, settled  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
AUTOSAVE_SECONDS = 35  # the server's autosave interval (30 s) and some


def command_event(session, index, size):
    text = json.dumps({"command": f"{index} " + "x" * size})
    return envelope(session, text)


def result_event(session, index, size):
    head = json.dumps({"sessionId": session, "hookName": "PostToolUse", "agentId": "root",
                       "agentClass": "claude-code", "toolName": "Read"})
    payload = json.dumps({"tool_input": {"file_path": f"/f{index}"}, "tool_response": f"{index} " + "y" * size})
    return head[:-1] + ',"payload":' + payload + "}"


def loop_reads(server, path, clients, seconds):
    """`clients` keep-alive connections each asking for `path` until `seconds`
    pass; returns (answered 200, other answers or errors, bytes of one answer)."""
    stop = time.monotonic() + seconds
    counts = {"ok": 0, "bad": 0, "size": 0}
    lock = threading.Lock()

    def work():
        connection = None
        while time.monotonic() < stop and not server.gone():
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
                connection.request("GET", path)
                answer = connection.getresponse()
                size = 0
                while chunk := answer.read(1 << 20):
                    size += len(chunk)
                with lock:
                    if answer.status == 200:
                        counts["ok"] += 1
                        counts["size"] = size
                    else:
                        counts["bad"] += 1
            except (OSError, http.client.HTTPException):
                with lock:
                    counts["bad"] += 1
                connection = None

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return counts


SHAPES = {
    "250 x 1.9 MB commands": (250, lambda s, i: command_event(s, i, 1_900_000)),
    "1,000 x 200 KB results": (1000, lambda s, i: result_event(s, i, 200_000)),
}
SCENARIOS = [
    ("250 x 1.9 MB commands", "audit", 1),
    ("250 x 1.9 MB commands", "audit", 2),
    ("250 x 1.9 MB commands", "audit/replay", 1),
    ("250 x 1.9 MB commands", "analysis", 4),
    ("1,000 x 200 KB results", "audit", 4),
]


def main():
    python = sys.argv[1]
    for shape, (count, make) in SHAPES.items():
        server = Server(python)
        try:
            idle = server.idle
            post_many(server, (make("big", i) for i in range(count)))
            # Past the first autosave, which writes the session's file (a save
            # pass holds one session's text): the readers are measured alone.
            time.sleep(AUTOSAVE_SECONDS)
            filled = settled(server.pid)
            with urllib.request.urlopen(server.base + "/api/v1/sessions/big/audit/report", timeout=60) as answer:
                held = json.loads(answer.read())["events_count"]
            print(f"{shape}: idle {idle / MIB:.0f} MiB, filled +{(filled - idle) / MIB:.0f} MiB, "
                  f"{held} of {count} events held")
            for name, route, clients in [s for s in SCENARIOS if s[0] == shape]:
                base = settled(server.pid)
                server.reset_peak()
                counts = loop_reads(server, f"/api/v1/sessions/big/{route}", clients, SECONDS)
                if server.killed:
                    print(f"  {clients} x /{route}: {killed_text(server)}")
                    break
                peak = server.peak
                after = settled(server.pid)
                print(f"  {clients} x /{route} for {SECONDS:.0f} s: {counts['ok']} answered 200 "
                      f"({counts['size'] / MIB:.0f} MiB each), {counts['bad']} not; "
                      f"peak +{(peak - base) / MIB:.0f} MiB above the filled server, "
                      f"+{(after - base) / MIB:.0f} MiB once they stop")
        finally:
            server.close()


if __name__ == "__main__":
    main()
