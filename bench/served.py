"""What the hostile and memory scenarios share (standard library only): one
`serve()` in a fresh home, watched every few milliseconds and killed by its
PID past MORVA_BENCH_KILL_MIB; a timed small post; the events the scenario
saw acknowledged and, after a Ctrl+C, whether a second start on the same
home has every one of them; the wait for the resident set to come back
after the load; and one judgement line per scenario.
"""

import http.client
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
GIB = 1024 * MIB
# Past this resident set a bench server is killed: the machine is shared, and
# a run must report an unbounded scenario rather than swap.
KILL_BYTES = int(os.environ.get("MORVA_BENCH_KILL_MIB", "4096")) * MIB
PEAK_TARGET = 1536 * MIB      # above idle, whatever the clients do
BACK_SLACK = 200 * MIB        # once the clients left: this near the level before them...
BACK_WITHIN = 30.0            # ...within this many seconds
WAIT = 300                    # seconds any one request of a scenario may take


def rss(pid):
    """The resident set of `pid` in bytes, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def wait_for(condition, timeout, step=0.05):
    """Polls `condition` until it holds or `timeout` seconds passed."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def raise_descriptor_limit():
    """The soft descriptor limit up to the hard one, for this process and the
    servers it starts: thousands of connections need more than 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Server:
    """`_morva_sdk.serve(0)` under `python` with HOME at `home` (a fresh
    folder unless given), USERPROFILE unset; its resident set is sampled
    every 2 ms (`peak` since `reset_peak`) and the process killed past
    KILL_BYTES. `cpus`, a set of CPU numbers, pins it to those from its
    start."""

    def __init__(self, python, home=None, cpus=None):
        self.python = python
        self.home = home or tempfile.mkdtemp(prefix="morva-bench-")
        env = dict(os.environ, HOME=self.home, NO_COLOR="1")
        for name in ("USERPROFILE", "CLAUDE_MODEL", "ANTHROPIC_MODEL"):
            env.pop(name, None)
        out_path = os.path.join(self.home, "serve.out")
        # The server sizes its pool of workers by its affinity as it starts: a
        # pin set once it runs would leave it the machine's count. taskset
        # execs the interpreter, so the PID stays the server's.
        pin = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
        with open(out_path, "w") as out:
            self.process = subprocess.Popen(pin + [python, "-u", "-c", "import _morva_sdk; _morva_sdk.serve(0)"],
                                            env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.peak = 0
        self.began = time.monotonic()
        self.killed_after = None
        self.done = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()
        self.port = None

        def banner():
            with open(out_path) as out:
                for line in out:
                    if line.strip().startswith("http://127.0.0.1:"):
                        self.port = int(line.strip().rstrip("/").rsplit(":", 1)[1])
            return self.port is not None or self.gone()

        # A home of a hundred thousand saved sessions loads for a while.
        wait_for(banner, WAIT)
        self.start_seconds = time.monotonic() - self.began
        if self.port is None:
            self.kill()
            sys.exit("serve() printed no banner:\n" + open(out_path).read())
        self.base = f"http://127.0.0.1:{self.port}"
        self.idle = self.settled(1.0)
        self.reset_peak()

    def _watch(self):
        while not self.done.is_set() and self.process.poll() is None:
            now = rss(self.pid)
            self.peak = max(self.peak, now)
            if now > KILL_BYTES and self.killed_after is None:
                self.killed_after = time.monotonic() - self.began
                self.process.kill()
            time.sleep(0.002)

    def reset_peak(self):
        self.peak = rss(self.pid)
        self.began = time.monotonic()

    @property
    def killed(self):
        return self.killed_after is not None

    def gone(self):
        return self.process.poll() is not None

    def rss(self):
        return rss(self.pid)

    def settled(self, seconds=2.0):
        """The resident set once it moved less than 1 MiB for `seconds`."""
        last, since = self.rss(), time.monotonic()

        def still():
            nonlocal last, since
            now = self.rss()
            if abs(now - last) > MIB:
                last, since = now, time.monotonic()
            return time.monotonic() - since >= seconds or self.gone()

        wait_for(still, WAIT, 0.1)
        return last

    def back_within(self, level, slack=BACK_SLACK, within=BACK_WITHIN):
        """Polls until the resident set is within `slack` of `level`: the
        seconds it took, or None when it was not within `within`."""
        began = time.monotonic()
        if wait_for(lambda: self.gone() or self.rss() <= level + slack, within, 0.1) and not self.gone():
            return time.monotonic() - began
        return None

    def ctrl_c(self, timeout=WAIT):
        """SIGINT; the exit code, or None when it had to be killed. Sets
        `exit_seconds`, the time from the signal to the exit."""
        self.exit_seconds = 0.0
        if self.gone():
            return self.process.returncode
        self.process.send_signal(signal.SIGINT)
        began = time.monotonic()
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        finally:
            self.exit_seconds = time.monotonic() - began

    def kill(self):
        self.done.set()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def killed_text(self):
        return f"killed past {KILL_BYTES / GIB:.1f} GiB after {self.killed_after:.1f} s"


# The time an event of a reference answer says it happened: without it the
# server stamps its arrival, and no two runs' answers could be compared.
FIXED_TIMESTAMP_MS = 1_790_000_000_000


def event_body(session, hook="Notification", payload=None, tool="Bash", timestamp=None):
    event = {"hookName": hook, "sessionId": session, "agentId": "root", "agentClass": "claude-code",
             "toolName": tool, "payload": payload or {"message": "hi"}}
    if timestamp is not None:
        event["timestamp"] = timestamp
    return json.dumps(event).encode()


def sized_body(session, size, hook="PostToolUse", member="tool_response", timestamp=None):
    """An event of exactly `size` bytes whose payload holds one long string."""
    text = event_body(session, hook, {member: "@"}, timestamp=timestamp).decode()
    return text.replace('"@"', json.dumps("x" * (size - len(text) - 1))).encode()


def post(port, body, timeout=WAIT, path="/api/v1/ingest/event", connection=None):
    """(status or the error's name, seconds) of one POST over HTTP/1.1."""
    began = time.monotonic()
    own = connection is None
    try:
        if own:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        status = answer.status
    except (OSError, http.client.HTTPException) as error:
        status = type(error).__name__
        if not own:
            raise
    finally:
        if own and connection is not None:
            connection.close()
    return status, time.monotonic() - began


class Acks:
    """Events answered 200, by session: what a second start must still hold."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, session, n=1):
        with self.lock:
            self.counts[session] = self.counts.get(session, 0) + n

    @property
    def total(self):
        return sum(self.counts.values())


class Loop:
    """`count` threads each calling `step(index)` until `stop` or until the
    server is gone; a step's exceptions of the network kind are ignored."""

    def __init__(self, server, step, count=1):
        self.server = server
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(step, i), daemon=True) for i in range(count)]
        for thread in self.threads:
            thread.start()

    def _run(self, step, index):
        while not self.stopped.is_set() and not self.server.gone():
            try:
                step(index)
            except (OSError, http.client.HTTPException):
                time.sleep(0.05)

    def stop(self):
        self.stopped.set()
        for thread in self.threads:
            thread.join(timeout=WAIT)


class Agent(Loop):
    """The agent's own hook posts: small events into one session, one client,
    each acknowledged one counted."""

    PAUSE = 0.1  # between posts: an agent's pace, not a load of its own

    def __init__(self, server, acks, session="agent"):
        self.acks = acks
        self.session = session
        super().__init__(server, self._post)

    def _post(self, _):
        status, _ = post(self.server.port, event_body(self.session), timeout=60)
        if status == 200:
            self.acks.add(self.session)
        self.stopped.wait(self.PAUSE)


class Probe(Loop):
    """Fresh posts, each kind one after another on a new connection, timed: by
    kind, how many were answered 200 within `limit`, of how many, and the
    slowest. `sends` is a list of (kind, session, send) where send(body of
    that session) answers a status; the default, one small post over
    HTTP/1.1."""

    def __init__(self, server, acks, limit, sends=None, pause=0.2):
        self.acks, self.limit, self.pause = acks, limit, pause
        self.sends = sends or [("small", "fresh", lambda: post(server.port, event_body("fresh"), timeout=WAIT)[0])]
        self.times = {kind: [] for kind, _, _ in self.sends}  # kind: [(status, seconds)]
        self.waiting = {}  # kind: since when its post has been waiting
        # A thread a kind: one post that waits does not hide how the others fare.
        super().__init__(server, self._post, len(self.sends))

    def _post(self, index):
        kind, session, send = self.sends[index]
        began = self.waiting[kind] = time.monotonic()
        try:
            status = send()
        except Exception as error:  # noqa: BLE001 - any failure is a figure here
            status = type(error).__name__
        del self.waiting[kind]
        if status == 200:
            self.acks.add(session)
        self.times[kind].append((status, time.monotonic() - began))
        self.stopped.wait(self.pause)

    def _still_waiting(self, kind):
        """Seconds the post of `kind` under way has waited (0 when none)."""
        since = self.waiting.get(kind)
        return time.monotonic() - since if since is not None else 0.0

    def ok(self):
        """Every post answered 200 within the limit, and none under way past it."""
        return all(times and all(status == 200 and took <= self.limit for status, took in times)
                   and self._still_waiting(kind) <= self.limit for kind, times in self.times.items())

    def text(self):
        parts = []
        for kind, times in self.times.items():
            within = sum(1 for status, took in times if status == 200 and took <= self.limit)
            slowest = max((took for _, took in times), default=0.0)
            others = sorted({str(status) for status, _ in times if status != 200})
            waiting = self._still_waiting(kind)
            parts.append(f"{kind} {within}/{len(times)} within {self.limit:g} s, slowest {slowest:.2f} s"
                         + (f" (also {', '.join(others)})" if others else "")
                         + (f", one waiting {waiting:.1f} s" if waiting > 1 else ""))
        return "; ".join(parts)


def saved_counts(python, home, sessions):
    """Starts a second server on `home` and reads the event count of each of
    `sessions` from its session list; also answers the seconds that start
    took to answer (its saved sessions loaded)."""
    server = Server(python, home)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
        connection.request("GET", "/api/v1/sessions")
        rows = json.loads(connection.getresponse().read())["sessions"]
        counted = {row["id"]: row["pipeline"]["event_count"] for row in rows}
        return {s: counted.get(s) or 0 for s in sessions}, server.start_seconds
    finally:
        server.ctrl_c()


def ctrl_c_saved(server, acks, timeout=None):
    """Ctrl+C (or nothing, when the server is gone), waiting `timeout` seconds
    at most (WAIT unless given) for the exit, then a second start on its
    home: (checks, text) with every acknowledged event found."""
    code = server.ctrl_c(timeout or WAIT)
    server.done.set()
    counts, start_seconds = saved_counts(server.python, server.home, sorted(acks.counts))
    lost = sum(max(0, acks.counts[s] - counts[s]) for s in acks.counts)
    checks = {"exit 0": code == 0, "acknowledged saved": lost == 0}
    ended = "killed before the Ctrl+C" if server.killed else f"exit {code} {server.exit_seconds:.1f} s after Ctrl+C"
    return checks, f"{acks.total} acknowledged, {lost} lost, {ended}, second start {start_seconds:.1f} s"


def finish(server):
    server.kill()
    shutil.rmtree(server.home, ignore_errors=True)


def judge(name, checks, figures):
    """Prints the scenario's one judgement line: pass only when every check
    holds; the failed checks are named."""
    failed = [check for check, ok in checks.items() if not ok]
    verdict = "pass" if not failed else "FAIL"
    print(f"{name:22s} {verdict}  {figures}" + (f"  [failed: {', '.join(failed)}]" if failed else ""), flush=True)
    return not failed


def peak_checks(server, before=None):
    """The peak against PEAK_TARGET above idle, and its figures."""
    above = server.peak - server.idle
    text = f"idle {server.idle / MIB:.0f} MiB, peak +{above / MIB:.0f} MiB"
    if before is not None:
        text += f" (loaded {before / MIB:.0f} MiB before the clients)"
    if server.killed:
        text += f", {server.killed_text()}"
    return {"peak < 1.5 GiB above idle": above < PEAK_TARGET and not server.killed}, text


def back_checks(server, level):
    """After the clients left: the resident set back within BACK_SLACK of
    `level` within BACK_WITHIN seconds."""
    if server.gone():
        return {"back to idle": False}, "back: server gone"
    took = server.back_within(level)
    now = server.rss()
    text = f"after the clients left {(now - level) / MIB:+.0f} MiB" + \
           (f" within {took:.1f} s" if took is not None else f" still after {BACK_WITHIN:.0f} s")
    return {"back within 200 MiB in 30 s": took is not None}, text


def post_all(server, pairs, acks, clients=4, path="/api/v1/ingest/event"):
    """Posts every (session, body) of `pairs` (made as taken; a batch names a
    list of sessions) over `clients`
    keep-alive connections, each answered 200 counted in `acks`; stops when
    the server is gone. Returns how many were not answered 200."""
    lock = threading.Lock()
    pairs = iter(pairs)
    failed = [0]

    def work():
        connection = None
        while not server.gone():
            with lock:
                pair = next(pairs, None)
            if pair is None:
                break
            session, body = pair
            try:
                connection = connection or http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                status, _ = post(server.port, body, path=path, connection=connection)
            except (OSError, http.client.HTTPException):
                connection.close()
                connection, status = None, None
            if status == 200:
                for one in session if isinstance(session, list) else [session]:
                    acks.add(one)
            else:
                with lock:
                    failed[0] += 1
        if connection is not None:
            connection.close()

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failed[0]
