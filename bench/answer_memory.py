"""Driver of bench/answer_memory.sh (standard library only).

    answer_memory.py CONNECTIONS STREAMS PROGRAM [BASELINE_PROGRAM]

For each program: starts it in a fresh home, asks once for the session list
over HTTP/1.1 (its size is "one largest answer") and reads the server's
resident set: the idle figure. Then opens CONNECTIONS HTTP/2 connections whose
streams start with a window of zero (SETTINGS_INITIAL_WINDOW_SIZE 0), each
asking STREAMS times for the list, waits until every stream's answer head has
come (its body is built and held, or refused), and reads the resident set and
its peak again, and times GET /api/v1/health over HTTP/1.1 meanwhile. Beside
the idle figure, "warm" is the resident set after as many clients as there are
cores have read the list at once, twice: what the allocator keeps after
normal concurrent use, for comparison. Prints
both programs side by side and checks the target: held resident set below
twice the idle one plus one largest answer, health answered.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

WAIT = 120  # seconds any one step may take
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS, GOAWAY = 0x1, 0x4, 0x7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
INITIAL_WINDOW_SIZE = 0x4
LIST = "/api/v1/sessions"


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def literal(index, value):
    """HPACK: a literal field without indexing, its name from the static table."""
    data = value.encode()
    assert index < 15 and len(data) < 127
    return bytes([index, len(data)]) + data


def request_block(port, path):
    # :method GET (static 2), :scheme http (static 6), :path (name 4), :authority (name 1).
    return b"\x82\x86" + literal(4, path) + literal(1, f"127.0.0.1:{port}")


class StalledConnection(threading.Thread):
    """One HTTP/2 connection that asks `streams` times for the list and never
    opens a window; counts the answer heads (200 or another status)."""

    def __init__(self, port, streams):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.port, self.streams = port, streams
        self.ok = self.other = 0
        self.goaway = False
        self.done = threading.Event()

    def run(self):
        block = request_block(self.port, LIST)
        out = [PREFACE, frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 0))]
        out += [frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, block) for i in range(self.streams)]
        self.sock.sendall(b"".join(out))
        buffer = b""
        try:
            while self.ok + self.other < self.streams and not self.goaway:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    break
                buffer += chunk
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags = buffer[3], buffer[4]
                    payload, buffer = buffer[9:9 + length], buffer[9 + length:]
                    if kind == SETTINGS and not flags & ACK:
                        self.sock.sendall(frame(SETTINGS, ACK, 0))
                    elif kind == HEADERS:
                        # nghttp2 writes :status first; 200 is static entry 8.
                        if payload[:1] == b"\x88":
                            self.ok += 1
                        else:
                            self.other += 1
                    elif kind == GOAWAY:
                        self.goaway = True
        except OSError:
            pass
        self.done.set()

    def close(self):
        self.sock.close()


def rss_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def get(port, path):
    started = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=WAIT) as answer:
        body = answer.read()
        return answer.status, len(body), time.monotonic() - started


def measure(program, connections, streams):
    home = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if k != "USERPROFILE"}
    env["HOME"] = home
    server = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        status, answer_bytes, _ = get(port, LIST)
        assert status == 200
        idle = rss_mib(server.pid)
        # The same list for as many readers at once as the server has
        # threads, twice: what the allocator keeps after normal concurrent use.
        for _ in range(2):
            readers = [threading.Thread(target=get, args=(port, LIST)) for _ in range(os.cpu_count() or 1)]
            for reader in readers:
                reader.start()
            for reader in readers:
                reader.join()
        warm = rss_mib(server.pid)
        clients = [StalledConnection(port, streams) for _ in range(connections)]
        for client in clients:
            client.start()
        deadline = time.monotonic() + WAIT
        for client in clients:
            client.done.wait(max(0.0, deadline - time.monotonic()))
        held = rss_mib(server.pid)
        peak = rss_mib(server.pid, "VmHWM")
        health_status, _, health_seconds = get(port, "/api/v1/health")
        ok = sum(c.ok for c in clients)
        other = sum(c.other for c in clients)
        unanswered = connections * streams - ok - other
        for client in clients:
            client.close()
        return {"answer": answer_bytes / 2**20, "idle": idle, "warm": warm, "held": held, "peak": peak, "ok": ok,
                "other": other, "unanswered": unanswered, "health": health_status, "health_ms": health_seconds * 1000}
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    connections, streams = int(sys.argv[1]), int(sys.argv[2])
    programs = [("this build", sys.argv[3])] + ([("baseline", sys.argv[4])] if len(sys.argv) > 4 else [])
    results = [(name, measure(program, connections, streams)) for name, program in programs]
    print(f"{connections} HTTP/2 connections with initial window 0, {streams} streams each asking GET {LIST}")
    print(f"{'':12} {'answer MiB':>10} {'idle MiB':>9} {'warm MiB':>9} {'held MiB':>9} {'peak MiB':>9} {'held/idle':>9} "
          f"{'target MiB':>10} {'200s':>6} {'others':>6} {'health':>12}")
    passed = True
    for name, r in results:
        target = 2 * r["idle"] + r["answer"]
        print(f"{name:12} {r['answer']:10.1f} {r['idle']:9.1f} {r['warm']:9.1f} {r['held']:9.1f} {r['peak']:9.1f} "
              f"{r['held'] / r['idle']:9.2f} {target:10.1f} {r['ok']:6} {r['other']:6} "
              f"{r['health']:4} {r['health_ms']:5.0f} ms"
              + (f"  ({r['unanswered']} streams unanswered)" if r["unanswered"] else ""))
        if name == "this build":
            passed = r["held"] < target and r["health"] == 200
    print("target (this build: held < 2 x idle + one answer, health 200):", "met" if passed else "MISSED")


if __name__ == "__main__":
    main()
