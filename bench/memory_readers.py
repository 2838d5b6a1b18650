"""Scenarios of bench/memory_bound.sh whose clients read (or refuse to read)
answers that grow with what the server holds; standard library only. Each
runs in a server of its own (bench/served.py), prints one judgement line and
its figures:

  audit-1, audit-2     a session of 250 PreToolUse events whose
                       tool_input.command is a 1.9 MB string; 1 client looping
                       GET /api/v1/sessions/{id}/audit for 60 s, 2 for 30 s;
  replay               1 client looping .../audit/replay for 30 s;
  analysis-4           4 clients looping .../analysis for 30 s;
  audit-realistic      1,000 PostToolUse events of 200 KB (file contents in
                       the tool result), 4 clients looping /audit for 30 s;
  subscribers-1000     1,000 sessions, each holding two 1.9 MB events (the
                       store at its kept-events budget) and followed by one
                       SSE or WebSocket client that reads nothing (4 KiB
                       receive buffer), two more 1.9 MB events posted into
                       each; kernel TCP memory
                       (/proc/net/sockstat) beside the host's pressure
                       threshold (tcp_mem);
  list-unread          100,000 sessions (a large list); one client asks for
                       the list and reads nothing, 2 others loop it for 30 s.

Each checks: every read answered 200 and, for the readers, byte-identical to
the first answer of its route (its sha256 printed, to compare two builds; an
analysis without its two duration members, which follow the clock);
peak under 1.5 GiB above idle; once the clients left, the resident set back
within 200 MiB of the level before they came within 30 s; and after a Ctrl+C,
every event acknowledged (the session's own, and an agent's small posts
beside the load) found by a second start on the same home.
"""

import hashlib
import http.client
import json
import os
import re
import socket
import threading

from served import (FIXED_TIMESTAMP_MS, MIB, Acks, Agent, Loop, Server, back_checks, ctrl_c_saved, event_body, finish, judge,
                    peak_checks, post_all, raise_descriptor_limit, sized_body, wait_for)

TARGET_SESSION = "read-target"
COMMAND_BYTES = 1_900_000
STALLED_RECEIVE_BUFFER = 4096


def command_event(session, index, size=COMMAND_BYTES):
    """A PreToolUse event whose tool_input.command is a string of `size`."""
    return event_body(session, "PreToolUse", {"tool_name": "Bash", "tool_input": {"command": f"{index:06d} " + "c" * size}},
                      timestamp=FIXED_TIMESTAMP_MS + index)


class Readers(Loop):
    """`count` keep-alive clients looping GET `path`, each answer hashed as it
    arrives (nothing kept): statuses, and whether each answer's sha256 is the
    first one's."""

    # An analysis states the session's duration up to now: those members are
    # left out of its digest. They come before the event log, in the head.
    CLOCK_MEMBERS = re.compile(rb'"duration_display":"[^"]*","duration_secs":\d+')
    HEAD_BYTES = 4 * MIB

    def __init__(self, server, path, count):
        self.path = path
        self.masked = path.endswith("/analysis")
        self.lock = threading.Lock()
        self.reference = None
        self.statuses = {}
        self.differing = 0
        self.bytes = 0
        super().__init__(server, self._read, count)

    def _read(self, _):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        try:
            while not self.stopped.is_set() and not self.server.gone():
                connection.request("GET", self.path)
                answer = connection.getresponse()
                digest, size, head = hashlib.sha256(), 0, b""
                if self.masked:
                    while len(head) < self.HEAD_BYTES and (chunk := answer.read(1 << 20)):
                        head += chunk
                    head = self.CLOCK_MEMBERS.sub(b"", head, count=1)
                    digest.update(head)
                    size += len(head)
                while chunk := answer.read(1 << 20):
                    digest.update(chunk)
                    size += len(chunk)
                # A body that ends before its length (the server died) is no answer.
                status = "cut short" if answer.length else answer.status
                with self.lock:
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    self.bytes += size
                    if status == 200:
                        self.reference = self.reference or (digest.hexdigest(), size)
                        self.differing += (digest.hexdigest(), size) != self.reference
        except (OSError, http.client.HTTPException) as error:
            if not self.stopped.is_set():
                with self.lock:
                    name = type(error).__name__
                    self.statuses[name] = self.statuses.get(name, 0) + 1
            raise
        finally:
            connection.close()

    def checks(self):
        every_200 = bool(self.statuses) and set(self.statuses) == {200}
        return {"every read 200": every_200, "identical answers": self.differing == 0}

    def text(self):
        reference = f"sha256 {self.reference[0]} of {self.reference[1] / MIB:.1f} MiB" if self.reference \
            else "no answer"
        return f"reads {self.statuses}, {self.differing} differing, {reference}"


def run_readers(python, name, bodies, path, count, seconds):
    """Posts `bodies` into the target session (and ends it, so its analysis
    no longer changes with the clock), then `count` clients loop `path`
    beside the agent's small posts for `seconds`."""
    server = Server(python)
    acks, agent, readers = Acks(), None, None
    try:
        # One client: the events' order, and so the answer, is the same every run.
        post_all(server, ((TARGET_SESSION, body) for body in bodies), acks, clients=1)
        post_all(server, [(TARGET_SESSION, event_body(TARGET_SESSION, "Stop", {}, timestamp=FIXED_TIMESTAMP_MS))],
                 acks)
        before = server.settled()
        server.reset_peak()
        agent = Agent(server, acks)
        readers = Readers(server, path.replace("{id}", TARGET_SESSION), count)
        wait_for(server.gone, seconds, 0.1)
        readers.stop()
        agent.stop()
        checks, figures = peak_checks(server, before)
        checks.update(readers.checks())
        back, back_text = back_checks(server, before)
        checks.update(back)
        saved, saved_text = ctrl_c_saved(server, acks)
        checks.update(saved)
        return judge(name, checks, f"{figures}; {readers.text()}; {back_text}; {saved_text}")
    finally:
        for loop in (agent, readers):
            if loop is not None:
                loop.stop()
        finish(server)


def tcp_memory_pages():
    """(pages of TCP buffers now, the host's tcp_mem pressure threshold)."""
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                used = int(fields[fields.index("mem") + 1])
    with open("/proc/sys/net/ipv4/tcp_mem") as limits:
        pressure = int(limits.read().split()[1])
    return used, pressure


def stalled_subscriber(port, session, websocket):
    """A live-stream client of `session` that reads nothing once subscribed,
    its receive buffer small: what it is sent waits in the server."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STALLED_RECEIVE_BUFFER)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    if websocket:
        sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        read_until(sock, b"\r\n\r\n")  # the subscription after the upgrade, as a browser sends it
        payload = json.dumps({"action": "subscribe", "session_id": session}).encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)
        until = b'"subscribed"'
    else:
        sock.sendall(f"GET /api/v1/sessions/{session}/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        until = b"\r\n\r\n"
    read_until(sock, until)
    return sock


def read_until(sock, mark):
    seen = b""
    while mark not in seen:
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("the stream ended before it was subscribed")
        seen += chunk


def run_subscribers(python, name, sessions=1000, events=2, posters=8):
    raise_descriptor_limit()
    server = Server(python)
    acks, agent, clients = Acks(), None, []
    tcp_peak, stop_sampling = [0], threading.Event()

    def sample_tcp():
        while not stop_sampling.wait(0.25):
            tcp_peak[0] = max(tcp_peak[0], tcp_memory_pages()[0])

    try:
        ids = [f"followed-{i:04d}" for i in range(sessions)]
        post_all(server, ((s, event_body(s)) for s in ids), acks)
        # The store filled to its kept-events budget first: what it keeps
        # stays once the clients leave, and the level to come back to is
        # that of the filled store.
        post_all(server, ((s, command_event(s, events + n)) for n in range(events) for s in ids), acks,
                 clients=posters)
        clients = [stalled_subscriber(server.port, s, i % 2 == 1) for i, s in enumerate(ids)]
        before = server.settled()
        tcp_before, pressure = tcp_memory_pages()
        server.reset_peak()
        threading.Thread(target=sample_tcp, daemon=True).start()
        agent = Agent(server, acks)
        failed = post_all(server, ((s, command_event(s, n)) for n in range(events) for s in ids), acks,
                          clients=posters)
        wait_for(server.gone, 3, 0.1)  # what the streams still have to send is in the peak
        agent.stop()
        stop_sampling.set()
        checks, figures = peak_checks(server, before)
        checks["every post 200"] = failed == 0
        checks["TCP memory below pressure"] = tcp_peak[0] < pressure
        tcp_text = (f"TCP mem peak {tcp_peak[0] * 4 / 1024:.0f} MiB ({tcp_peak[0]} pages, {tcp_before} before) "
                    f"vs pressure {pressure * 4 / 1024:.0f} MiB ({pressure} pages)")
        for sock in clients:
            sock.close()
        clients = []
        back, back_text = back_checks(server, before)
        checks.update(back)
        saved, saved_text = ctrl_c_saved(server, acks)
        checks.update(saved)
        return judge(name, checks, f"{figures}; {failed} posts not 200; {tcp_text}; {back_text}; {saved_text}")
    finally:
        stop_sampling.set()
        if agent is not None:
            agent.stop()
        for sock in clients:
            sock.close()
        finish(server)


LISTED_PREFIX = "listed-session-with-a-name-long-enough-to-make-the-list-large-"


def fill_sessions(server, acks, sessions, prefix=LISTED_PREFIX, per_batch=10_000, clients=4):
    """`sessions` sessions of one notification each, by batches (a batch's
    acknowledgement counts one event in each of its sessions), named
    `prefix` and a number; one client keeps their order the same every run.
    Answers how many batches were not answered 200."""

    def batch(first):
        ids = [f"{prefix}{i:06d}" for i in range(first, min(first + per_batch, sessions))]
        elements = [{"sessionId": s, "hookName": "Notification", "agentId": "root", "timestamp": FIXED_TIMESTAMP_MS,
                     "payload": {"message": "ready"}} for s in ids]
        return ids, json.dumps({"agentClass": "claude-code", "events": elements}).encode()

    return post_all(server, (batch(first) for first in range(0, sessions, per_batch)), acks,
                    clients=clients, path="/api/v1/ingest/batch")


def run_list_unread(python, name, sessions=100_000, readers=2, seconds=30):
    server = Server(python)
    acks, agent, list_readers, stalled = Acks(), None, None, None
    try:
        fill_sessions(server, acks, sessions)
        before = server.settled()
        alone = Readers(server, "/api/v1/sessions", 1)
        wait_for(lambda: alone.statuses or server.gone(), 60, 0.1)
        alone.stop()
        server.reset_peak()
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STALLED_RECEIVE_BUFFER)
        stalled.connect(("127.0.0.1", server.port))
        stalled.sendall(f"GET /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
        agent = Agent(server, acks)
        list_readers = Readers(server, "/api/v1/sessions", readers)
        wait_for(server.gone, seconds, 0.1)
        list_readers.stop()
        agent.stop()
        # The sessions themselves hold most of the peak, and the list grows
        # with the agent's session: only the statuses are judged.
        _, figures = peak_checks(server, before)
        checks = {"every read 200": list_readers.checks()["every read 200"]}
        stalled.close()
        stalled = None
        back, back_text = back_checks(server, before)
        checks.update(back)
        saved, saved_text = ctrl_c_saved(server, acks)
        checks.update(saved)
        size = alone.reference[1] / MIB if alone.reference else 0.0
        reads = f"list reads {list_readers.statuses}, the list {size:.1f} MiB (alone: {alone.statuses})"
        return judge(name, checks, f"{figures}; {reads}; {back_text}; {saved_text}")
    finally:
        for loop in (agent, list_readers):
            if loop is not None:
                loop.stop()
        if stalled is not None:
            stalled.close()
        finish(server)


def reader_scenarios(python):
    """(name, run) in the order they run."""
    big = lambda: (command_event(TARGET_SESSION, i) for i in range(250))  # noqa: E731
    files = lambda: (sized_body(TARGET_SESSION, 200_000, timestamp=FIXED_TIMESTAMP_MS + i)  # noqa: E731
                     for i in range(1000))
    audit, replay = "/api/v1/sessions/{id}/audit", "/api/v1/sessions/{id}/audit/replay"
    return (
        ("audit-1", lambda name: run_readers(python, name, big(), audit, 1, 60)),
        ("audit-2", lambda name: run_readers(python, name, big(), audit, 2, 30)),
        ("replay", lambda name: run_readers(python, name, big(), replay, 1, 30)),
        ("analysis-4", lambda name: run_readers(python, name, big(), "/api/v1/sessions/{id}/analysis", 4, 30)),
        ("audit-realistic", lambda name: run_readers(python, name, files(), audit, 4, 30)),
        ("subscribers-1000", lambda name: run_subscribers(python, name)),
        ("list-unread", lambda name: run_list_unread(python, name)),
    )
