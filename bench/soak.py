"""The soak run behind bench/soak.sh: one server, mixed load from this one
process, every loop bounded by a deadline; prints the checks and the ratios
measured in this run, and exits 1 when one fails.

Load: 50 simulated agents (one session each) post the coding session's hook
envelopes as the Node hook builds them; 20 dashboard pollers read the session
list, the ingest status and one analysis every second; 10 SSE and 10 WebSocket
subscribers follow distinct sessions and reconnect every 60 s. Every event of
the soak carries its agent's `agent<NN>-<seq>` (the envelope's agentId; the
payload has no subagent_id), so a subscriber sees each gap it was dealt.
"""

import argparse
import asyncio
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import httpx
from websockets.asyncio.client import connect as ws_connect

ROOT = Path(__file__).resolve().parents[1]
FIXTURE = ROOT / "packages" / "morva-server" / "tests" / "fixtures" / "coding-session.jsonl"

AGENTS = 50
POLLERS = 20
SSE_SUBSCRIBERS = 10
WS_SUBSCRIBERS = 10
# Kept events per session: the warm-up posts past it so the measured phase
# runs with every ring full.
EVENT_RING = 1000
WARM_UP_POSTS = 1040  # 40 rounds of the 26-document session
POST_PAUSE_SECONDS = (0.050, 0.150)
POLL_EVERY_SECONDS = 1.0
RECONNECT_EVERY_SECONDS = 60.0
SAMPLE_EVERY_SECONDS = 5.0
LIST_CAP = 100  # detections and interventions kept per session
OBSERVATION_CAP = 200
RSS_GROWTH_LIMIT = 1.10
FD_SLACK = 4
SHUTDOWN_LIMIT_SECONDS = 10.0
BANNER = re.compile(r"\s*http://127\.0\.0\.1:(\d+)/?\s*")
AGENT_SEQ = re.compile(r'"agent(\d+)-(\d+)"')


# ---- the server -------------------------------------------------------------

class Server:
    """`serve(port)` of the Release module in a process of its own, HOME a
    fresh folder, USERPROFILE unset; stopped only by its own PID."""

    def __init__(self, python, home, port):
        env = dict(os.environ, HOME=str(home), NO_COLOR="1")
        env.pop("USERPROFILE", None)
        for name in ("CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL",
                     "DEEPSEEK_MODEL"):
            env.pop(name, None)
        self.process = subprocess.Popen([python, "-u", "-c", f"import _morva_sdk; _morva_sdk.serve({port})"],
                                        cwd=home, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.port = None
        self._banner = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._banner.wait(60) or self.port is None:
            self.kill()
            raise SystemExit(f"the server printed no banner: {self.lines[-20:]!r}")

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            match = BANNER.fullmatch(line)
            if match and self.port is None:
                self.port = int(match.group(1))
                self._banner.set()
        self._banner.set()

    @property
    def pid(self):
        return self.process.pid

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def interrupt(self):
        """Ctrl+C; returns the seconds until the process ended (None: it did not within the limit)."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=SHUTDOWN_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            return None
        return time.monotonic() - started

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- what the agents post ---------------------------------------------------

def load_documents():
    documents = [json.loads(line) for line in FIXTURE.read_text(encoding="utf-8").splitlines() if line.strip()]
    for document in documents:
        document.pop("subagent_id", None)  # so every event names the envelope's agent id
    return documents


def flags_for(hook):
    # The Node hook's rule.
    if hook == "SessionStart":
        return {"startsSession": True, "clearsNotification": True}
    if hook in ("SessionEnd", "Stop"):
        return {"stopsSession": True}
    return {}


@dataclass
class Agent:
    index: int
    session_id: str
    posts: int = 0

    def envelope(self, document):
        payload = dict(document, session_id=self.session_id)
        hook = document["hook_event_name"]
        return {"agentClass": "claude-code", "sessionId": self.session_id,
                "agentId": f"agent{self.index:02d}-{self.posts + 1}", "hookName": hook,
                "toolName": document.get("tool_name") or "", "payload": payload,
                "cwd": document.get("cwd", "/"), "timestamp": int(time.time() * 1000),
                "flags": flags_for(hook)}


@dataclass
class Tally:
    posts: int = 0
    failures: list = field(default_factory=list)  # every non-200 answer and client error
    post_seconds: list = field(default_factory=list)  # answer times of the measured phase
    measuring: bool = False

    def fail(self, what):
        if len(self.failures) < 50:
            self.failures.append(what)
        else:
            self.failures[-1] = f"... and more, last: {what}"


async def post_next(client, agent, documents, tally):
    document = documents[agent.posts % len(documents)]
    sent = time.monotonic()
    answer = await client.post("/api/v1/ingest/event", json=agent.envelope(document))
    if tally.measuring:
        tally.post_seconds.append(time.monotonic() - sent)
    agent.posts += 1
    tally.posts += 1
    if answer.status_code != 200:
        tally.fail(f"post {agent.session_id} #{agent.posts}: HTTP {answer.status_code}")


async def run_agent(client, agent, documents, tally, deadline, pause):
    while time.monotonic() < deadline:
        try:
            await post_next(client, agent, documents, tally)
        except httpx.HTTPError as error:
            tally.fail(f"post {agent.session_id}: {error!r}")
            agent.posts += 1  # whether it landed is unknown: the count check will tell
        if pause:
            await asyncio.sleep(random.uniform(*pause))


async def warm_up(client, agents, documents, tally):
    async def fill(agent):
        while agent.posts < WARM_UP_POSTS:
            try:
                await post_next(client, agent, documents, tally)
            except httpx.HTTPError as error:
                tally.fail(f"warm-up {agent.session_id}: {error!r}")
                agent.posts += 1
    await asyncio.gather(*(fill(agent) for agent in agents))


# ---- dashboard pollers --------------------------------------------------------

async def run_poller(client, number, agents, tally, deadline):
    turn = 0
    while time.monotonic() < deadline:
        started = time.monotonic()
        session = agents[(number + turn) % len(agents)].session_id
        for path in ("/api/v1/sessions", "/api/v1/ingest/status", f"/api/v1/sessions/{session}/analysis"):
            try:
                answer = await client.get(path)
                if answer.status_code != 200:
                    tally.fail(f"GET {path}: HTTP {answer.status_code}")
            except httpx.HTTPError as error:
                tally.fail(f"GET {path}: {error!r}")
        turn += 1
        await asyncio.sleep(max(0.0, POLL_EVERY_SECONDS - (time.monotonic() - started)))


# ---- subscribers ------------------------------------------------------------------

@dataclass
class Watch:
    """What one subscriber saw over all its connections."""
    kind: str
    session_id: str
    agent: int
    connections: int = 0
    events: int = 0
    gaps: int = 0      # events missing between two delivered ones
    lagged: int = 0    # events the server said it skipped (WebSocket only)
    errors: list = field(default_factory=list)

    def saw(self, text, last):
        match = AGENT_SEQ.search(text)
        if not match or int(match.group(1)) != self.agent:
            self.errors.append(f"an event without this agent's sequence: {text[:120]}")
            return last
        sequence = int(match.group(2))
        self.events += 1
        if last is not None:
            if sequence <= last:
                self.errors.append(f"out of order: {sequence} after {last}")
            else:
                self.gaps += sequence - last - 1
        return sequence


async def sse_connection(client, watch, until):
    last = None
    async with client.stream("GET", f"/api/v1/sessions/{watch.session_id}/stream") as answer:
        if answer.status_code != 200:
            watch.errors.append(f"stream: HTTP {answer.status_code}")
            return
        watch.connections += 1
        lines = answer.aiter_lines()
        while True:
            remaining = until - time.monotonic()
            if remaining <= 0:
                return
            try:
                line = await asyncio.wait_for(anext(lines), remaining)
            except (asyncio.TimeoutError, StopAsyncIteration):
                return
            if line.startswith("data: "):
                last = watch.saw(line[len("data: "):], last)


async def ws_connection(base, watch, until):
    last = None
    # Client pings off: a ping ends a subscribed WebSocket.
    async with ws_connect(base.replace("http://", "ws://") + "/ws", ping_interval=None,
                          max_size=None, open_timeout=10) as ws:
        await ws.send(json.dumps({"action": "subscribe", "session_id": watch.session_id}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if reply != {"event": "subscribed", "session_id": watch.session_id}:
            watch.errors.append(f"subscribe answered {reply!r}")
            return
        watch.connections += 1
        while True:
            remaining = until - time.monotonic()
            if remaining <= 0:
                return
            try:
                text = await asyncio.wait_for(ws.recv(), remaining)
            except asyncio.TimeoutError:
                return
            if text.startswith('{"event":"lagged"'):
                watch.lagged += json.loads(text)["skipped"]
            else:
                last = watch.saw(text, last)


async def run_subscriber(client, base, watch, deadline):
    while time.monotonic() < deadline:
        until = min(deadline, time.monotonic() + RECONNECT_EVERY_SECONDS)
        try:
            if watch.kind == "sse":
                await sse_connection(client, watch, until)
            else:
                await ws_connection(base, watch, until)
        except Exception as error:  # any client error is a finding of the soak
            watch.errors.append(repr(error))
            await asyncio.sleep(1)


# ---- samples ------------------------------------------------------------------------

async def run_sampler(pid, samples, started, deadline, csv):
    while time.monotonic() < deadline:
        row = (round(time.monotonic() - started, 1), rss_kib(pid), open_fds(pid))
        samples.append(row)
        csv.write(f"{row[0]},{row[1]},{row[2]}\n")
        csv.flush()
        await asyncio.sleep(min(SAMPLE_EVERY_SECONDS, max(0.0, deadline - time.monotonic())))


async def hold_streams_open(base, sessions):
    """Two SSE streams and two subscribed WebSockets, left open for the Ctrl+C."""
    client = httpx.AsyncClient(base_url=base, timeout=httpx.Timeout(30.0, read=None))
    streams = []
    for session in sessions[:2]:
        request = client.build_request("GET", f"/api/v1/sessions/{session}/stream")
        streams.append(await client.send(request, stream=True))
    sockets = []
    for session in sessions[2:4]:
        ws = await ws_connect(base.replace("http://", "ws://") + "/ws", ping_interval=None)
        await ws.send(json.dumps({"action": "subscribe", "session_id": session}))
        await ws.recv()
        sockets.append(ws)
    return client, streams, sockets


# ---- the run ------------------------------------------------------------------------------

async def soak(server, seconds, out):
    documents = load_documents()
    agents = [Agent(i, f"soak-{i:02d}-{uuid.uuid4()}") for i in range(AGENTS)]
    tally = Tally()
    results = []

    def check(name, ok, detail):
        results.append(ok)
        print(f"{'PASS' if ok else 'FAIL'}  {name}: {detail}", flush=True)

    fds_before = open_fds(server.pid)
    limits = httpx.Limits(max_connections=AGENTS + POLLERS + SSE_SUBSCRIBERS + 10)
    timeout = httpx.Timeout(30.0, read=60.0)
    posting = httpx.AsyncClient(base_url=server.base, limits=limits, timeout=timeout)
    polling = httpx.AsyncClient(base_url=server.base, limits=limits, timeout=timeout)
    streaming = httpx.AsyncClient(base_url=server.base, limits=limits, timeout=httpx.Timeout(30.0, read=None))

    warm_started = time.monotonic()
    await warm_up(posting, agents, documents, tally)
    took = time.monotonic() - warm_started
    print(f"warm-up: {tally.posts} posts in {took:.1f} s ({tally.posts / took:.0f} posts/s)", flush=True)

    out.mkdir(parents=True, exist_ok=True)
    samples = []
    started = time.monotonic()
    deadline = started + seconds
    server_cpu, driver_cpu, posts_before = cpu_seconds(server.pid), time.process_time(), tally.posts
    tally.measuring = True
    watches = ([Watch("sse", agents[i].session_id, i) for i in range(SSE_SUBSCRIBERS)]
               + [Watch("ws", agents[SSE_SUBSCRIBERS + i].session_id, SSE_SUBSCRIBERS + i)
                  for i in range(WS_SUBSCRIBERS)])
    with open(out / "samples.csv", "w") as csv:
        csv.write("seconds,rss_kib,open_fds\n")
        await asyncio.gather(
            run_sampler(server.pid, samples, started, deadline, csv),
            *(run_agent(posting, agent, documents, tally, deadline, POST_PAUSE_SECONDS) for agent in agents),
            *(run_poller(polling, n, agents, tally, deadline) for n in range(POLLERS)),
            *(run_subscriber(streaming, server.base, watch, deadline) for watch in watches))
        samples.append((round(time.monotonic() - started, 1), rss_kib(server.pid), open_fds(server.pid)))
        csv.write("{},{},{}\n".format(*samples[-1]))

    server_cpu = cpu_seconds(server.pid) - server_cpu
    driver_cpu = time.process_time() - driver_cpu
    measured_posts = tally.posts - posts_before

    # The store's view, before any client is closed.
    listed = (await polling.get("/api/v1/sessions")).json()
    status = (await polling.get("/api/v1/ingest/status")).json()
    for client in (posting, polling, streaming):
        await client.aclose()

    # Every client has closed: the server's descriptors settle back as it
    # sees the closes (polled with a deadline, never a fixed wait).
    settle = time.monotonic() + 10
    fds_after = open_fds(server.pid)
    while fds_after > fds_before and time.monotonic() < settle:
        await asyncio.sleep(0.2)
        fds_after = open_fds(server.pid)

    print(f"measured phase: {seconds:.0f} s, {measured_posts} posts ({measured_posts / seconds:.0f} posts/s), "
          f"server CPU {server_cpu / seconds:.2f} cores, driver CPU {driver_cpu / seconds:.2f} cores; "
          f"{len(samples)} samples in {out / 'samples.csv'}", flush=True)
    times = sorted(tally.post_seconds) or [0.0]
    print(f"post answered in (as this driver sees it): median {times[len(times) // 2] * 1000:.1f} ms, "
          f"99th percentile {times[int(len(times) * 0.99)] * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms", flush=True)
    check("every post and poll answered 200, no client error", not tally.failures, tally.failures[:5] or "none")
    rows = {row["id"]: row for row in listed.get("sessions", [])}
    counts_ok = all(rows.get(a.session_id, {}).get("pipeline", {}).get("event_count") == a.posts for a in agents)
    check("per session, posts = event_count", counts_ok,
          f"{sum(a.posts for a in agents)} posts over {len(agents)} sessions"
          + ("" if counts_ok else f"; first mismatch: {next((a.session_id, a.posts, rows.get(a.session_id, {}).get('pipeline')) for a in agents if rows.get(a.session_id, {}).get('pipeline', {}).get('event_count') != a.posts)}"))
    ring = sum(min(a.posts, EVENT_RING) for a in agents)
    check("totalEventsInRing = sum of min(posts, 1000)", status.get("totalEventsInRing") == ring,
          f"{status.get('totalEventsInRing')} (expected {ring})")
    worst = {key: max((row.get("pipeline", {}).get(key, 0) for row in rows.values()), default=0)
             for key in ("detection_count", "intervention_count", "observation_count")}
    check("detections and interventions <= 100, observations <= 200 per session",
          worst["detection_count"] <= LIST_CAP and worst["intervention_count"] <= LIST_CAP
          and worst["observation_count"] <= OBSERVATION_CAP, f"largest: {worst}")
    sse = [w for w in watches if w.kind == "sse"]
    ws = [w for w in watches if w.kind == "ws"]
    check("SSE subscribers: no gap, no error", all(w.gaps == 0 and not w.errors and w.events for w in sse),
          f"{sum(w.events for w in sse)} events over {sum(w.connections for w in sse)} connections, "
          f"{sum(w.gaps for w in sse)} missing; errors: {[e for w in sse for e in w.errors][:3]}")
    check("WebSocket subscribers: gaps = the lagged counts, no error",
          all(w.gaps == w.lagged and not w.errors and w.events for w in ws),
          f"{sum(w.events for w in ws)} events over {sum(w.connections for w in ws)} connections, "
          f"{sum(w.gaps for w in ws)} missing, {sum(w.lagged for w in ws)} told lagged; "
          f"errors: {[e for w in ws for e in w.errors][:3]}")

    # RSS: one minute into the measured phase (half of it for a shorter run)
    # against the largest figure of the last half.
    reference_at = min(60.0, seconds / 2)
    reference = next((rss for t, rss, _ in samples if t >= reference_at), samples[-1][1])
    late = max(rss for t, rss, _ in samples if t >= seconds / 2)
    check("max RSS over the last half <= 1.10 x RSS one minute in", late <= RSS_GROWTH_LIMIT * reference,
          f"ratio {late / reference:.3f} ({late} KiB vs {reference} KiB at {reference_at:.0f} s)")
    check("descriptors after every client closed <= before they opened + 4", fds_after <= fds_before + FD_SLACK,
          f"{fds_after} after, {fds_before} before (difference {fds_after - fds_before})")

    held = await hold_streams_open(server.base, [a.session_id for a in agents])
    took = server.interrupt()
    check("Ctrl+C ends the server within 10 s with streams open", took is not None,
          "did not end" if took is None else f"{took:.2f} s")
    client, streams, sockets = held
    for stream in streams:
        await stream.aclose()
    for socket_ in sockets:
        await socket_.close()
    await client.aclose()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", default=sys.executable, help="the interpreter that has the module")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    parser.add_argument("--out", default=str(ROOT / "build" / "soak"))
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="morva-soak-") as home:
        server = Server(options.python, home, free_port())
        print(f"server pid {server.pid} on port {server.port}, HOME {home}", flush=True)
        try:
            results = asyncio.run(soak(server, options.seconds, Path(options.out)))
        finally:
            server.kill()
        again = Server(options.python, home, free_port())
        try:
            loaded = f"Loaded {AGENTS} historical sessions" in again.lines
            print(f"{'PASS' if loaded else 'FAIL'}  a restart on that HOME prints \"Loaded {AGENTS} historical "
                  f"sessions\": {'yes' if loaded else again.lines[:5]}", flush=True)
            results.append(loaded)
            if again.interrupt() is None:
                print("FAIL  the restarted server did not end within 10 s of Ctrl+C", flush=True)
                results.append(False)
        finally:
            again.kill()
    print(f"{sum(results)} of {len(results)} checks passed", flush=True)
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
