"""Many live-stream subscribers in one process, for bench/streams.sh.

    stream_clients.py PORT KIND COUNT SESSION

KIND is "sse" or "ws". Opens COUNT subscribers to SESSION on plain sockets
(standard library only, so the client stays cheap next to the server), prints
"ready" once every one is subscribed, then counts what arrives. Each line
"report" on standard input is answered with "delivered D skipped S closed C":
events received, events the server reported as skipped (WebSocket lag
notices), and subscribers whose stream ended, all since the previous report.
"""

import os
import selectors
import socket
import sys

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


class Sse:
    def __init__(self, port, session):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET /api/v1/sessions/{session}/stream HTTP/1.1\r\n"
                          f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(4096)
        assert head.startswith(b"HTTP/1.1 200"), head
        # One frame per chunk, so "data: " never spans chunks; it may span
        # reads, hence the tail kept from the previous read.
        self.tail = head.split(b"\r\n\r\n", 1)[1]
        self.sock.setblocking(False)

    def feed(self, data, counts):
        text = self.tail + data
        counts[0] += text.count(b"data: ")
        self.tail = text[-5:]


class WebSocket:
    def __init__(self, port, session):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        payload = f'{{"action":"subscribe","session_id":"{session}"}}'.encode()
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        self.buffer = b""
        self.subscribed = False
        while not self.subscribed:
            self.feed(self.sock.recv(4096), [0, 0])
        self.sock.setblocking(False)

    def feed(self, data, counts):
        self.buffer += data
        at = 0
        buffer = self.buffer
        while len(buffer) - at >= 2:
            length = buffer[at + 1] & 0x7F
            start = at + 2
            if length == 126:
                if len(buffer) - at < 4:
                    break
                length = int.from_bytes(buffer[at + 2:at + 4], "big")
                start = at + 4
            elif length == 127:
                if len(buffer) - at < 10:
                    break
                length = int.from_bytes(buffer[at + 2:at + 10], "big")
                start = at + 10
            if len(buffer) < start + length:
                break
            opcode = buffer[at] & 0x0F
            if opcode == 1:
                message = buffer[start:start + min(length, 32)]
                if message.startswith(b'{"event":"lagged"'):
                    counts[1] += int(buffer[start:start + length].rsplit(b":", 1)[1].rstrip(b"}"))
                elif message.startswith(b'{"event":"subscribed"'):
                    self.subscribed = True
                else:
                    counts[0] += 1
            at = start + length
        self.buffer = buffer[at:]


def main():
    port, kind, count, session = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    make = Sse if kind == "sse" else WebSocket
    clients = [make(port, session) for _ in range(count)]
    selector = selectors.DefaultSelector()
    for client in clients:
        selector.register(client.sock, selectors.EVENT_READ, client)
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    print("ready", flush=True)
    counts = [0, 0, 0]  # delivered, skipped, closed
    while True:
        for key, _ in selector.select():
            if key.data is None:
                line = sys.stdin.readline()
                if not line:
                    return
                print(f"delivered {counts[0]} skipped {counts[1]} closed {counts[2]}", flush=True)
                counts = [0, 0, 0]
                continue
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                selector.unregister(key.fileobj)
                counts[2] += 1
                continue
            key.data.feed(data, counts)


if __name__ == "__main__":
    main()
