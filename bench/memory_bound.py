"""Driver of bench/memory_bound.sh (standard library only).

    memory_bound.py PYTHON [MIB [SESSIONS [SAVED]]]

Starts `_morva_sdk.serve(0)` under PYTHON in a fresh home and reads its
resident set (VmRSS) at each step:
  1. idle, once it answers;
  2. after posting MIB (default 256) MiB of events whose `tool_input` is
     `[[],[],...]` (about 1.9 MB each, the shape that costs the most memory
     per byte of text) over SESSIONS (default 32) sessions, four clients at
     once; the peak while posting is sampled too;
  3. after deleting those sessions, once the resident set has settled;
  3b. the same MIB posted through /api/v1/ingest/batch as batches of four
     elements of 450 kB string texts (prompts and notifications, whose texts
     outputs and signal maps copy several times), and again as single
     UserPromptSubmit events of 1.9 MB prompts: each after posting (with its
     peak) and after deleting its sessions;
  4. after posting SAVED (default 60) sessions of one 2 MB event each (a 2 MB
     string), then during the shutdown save that Ctrl+C starts: the peak
     above the figure before it.
Prints each figure and checks the targets: under 1.5 GiB above idle after
each posting (and at its peak), back within 256 MiB of idle after the deletes,
under 64 MiB added by the save.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

WAIT = 300  # seconds any one step may take
MIB = 1024 * 1024
EVENT_BYTES = int(1.9e6)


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


class PeakSampler:
    """Samples a resident set every few milliseconds while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            self.peak = max(self.peak, rss(self.pid))
            time.sleep(0.002)

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.peak


def settled(pid, seconds=3.0):
    """The resident set once it has not moved by more than 1 MiB for `seconds`
    (freed memory goes back to the system on a timer), within WAIT."""
    deadline = time.monotonic() + WAIT
    last = rss(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = rss(pid)
        if abs(now - last) > MIB:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return now
    return last


def request(base, method, path, body=None):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=WAIT) as answer:
        answer.read()
        return answer.status


def envelope(session, tool_input_text):
    head = json.dumps({"sessionId": session, "hookName": "PreToolUse", "agentId": "root",
                       "agentClass": "claude-code", "toolName": "Bash"})
    return head[:-1] + ',"payload":{"tool_input":' + tool_input_text + "}}"


def batch(session, index, text):
    """Four elements alternating prompts and notifications of `text`."""
    elements = []
    for i in range(4):
        prompt = i % 2 == 0
        elements.append({"sessionId": session, "hookName": "UserPromptSubmit" if prompt else "Notification",
                         "agentId": "root",
                         "payload": {("prompt" if prompt else "message"): f"{index}-{i} {text}"}})
    return json.dumps({"agentClass": "claude-code", "events": elements})


def prompt_event(session, index, text):
    return json.dumps({"sessionId": session, "hookName": "UserPromptSubmit", "agentId": "root",
                       "agentClass": "claude-code", "payload": {"prompt": f"{index} {text}"}})


def post_all(base, bodies, clients=4, path="/api/v1/ingest/event"):
    failures = []
    lock = threading.Lock()
    queue = list(enumerate(bodies))

    def work():
        while True:
            with lock:
                if not queue:
                    return
                _, body = queue.pop()
            try:
                status = request(base, "POST", path, body)
                if status != 200:
                    failures.append(status)
            except Exception as error:  # noqa: BLE001 - counted and reported
                failures.append(str(error))

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        print(f"  {len(failures)} posts failed, first: {failures[0]}", file=sys.stderr)


def main():
    python = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    saved = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for name in ("USERPROFILE", "CLAUDE_MODEL", "ANTHROPIC_MODEL"):
        env.pop(name, None)
    out_path = os.path.join(home, "out")
    server = subprocess.Popen([python, "-u", "-c", "import _morva_sdk; _morva_sdk.serve(0)"], env=env,
                              stdout=open(out_path, "w"), stderr=subprocess.STDOUT)
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline and server.poll() is None:
            for line in open(out_path):
                line = line.strip()
                if line.startswith("http://127.0.0.1:"):
                    port = int(line.rsplit(":", 1)[1])
            time.sleep(0.05)
        if port is None:
            sys.exit("serve() printed no banner:\n" + open(out_path).read())
        base = f"http://127.0.0.1:{port}"
        request(base, "GET", "/api/v1/health")
        idle = settled(server.pid, 1.0)

        nested = "[" + ",".join(["[]"] * (EVENT_BYTES // 3)) + "]"
        count = mib * MIB // len(envelope("s-00", nested))
        bodies = [envelope(f"bound-{i % sessions:02d}", nested) for i in range(count)]
        sampler = PeakSampler(server.pid)
        post_all(base, bodies)
        posting_peak = sampler.stop()
        posted = settled(server.pid)
        del bodies

        for i in range(sessions):
            request(base, "DELETE", f"/api/v1/sessions/bound-{i:02d}")
        deleted = settled(server.pid)

        texts = []  # (name, after posting, peak while posting, after deleting)
        for name, path, make, size in (
                ("batches of 4 x 450 kB texts", "/api/v1/ingest/batch", batch, 450 * 1000),
                ("1.9 MB prompts", "/api/v1/ingest/event", prompt_event, EVENT_BYTES)):
            text = "p" * size
            one = len(make("text-00", 0, text))
            bodies = [make(f"text-{i % sessions:02d}", i, text) for i in range(mib * MIB // one)]
            sampler = PeakSampler(server.pid)
            post_all(base, bodies, path=path)
            peak = sampler.stop()
            after = settled(server.pid)
            del bodies
            for i in range(sessions):
                request(base, "DELETE", f"/api/v1/sessions/text-{i:02d}")
            texts.append((name, after, peak, settled(server.pid)))

        text = json.dumps({"content": "x" * (2 * 1000 * 1000)})
        post_all(base, [envelope(f"saved-{i:02d}", text) for i in range(saved)])
        before_save = settled(server.pid, 1.0)
        sampler = PeakSampler(server.pid)
        server.send_signal(signal.SIGINT)
        server.wait(timeout=WAIT)
        save_peak = sampler.stop()
        files = len([n for n in os.listdir(os.path.join(home, ".morva", "sessions")) if n.endswith(".json")])
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(home, ignore_errors=True)

    def m(value):
        return value / MIB

    print(f"serve(), {count} events of {len(nested) / 1e6:.1f} MB nested arrays over {sessions} sessions "
          f"({count * len(nested) / MIB:.0f} MiB), four clients")
    print(f"  idle                      {m(idle):8.0f} MiB")
    print(f"  after posting             {m(posted):8.0f} MiB  (+{m(posted - idle):.0f}; peak while posting "
          f"+{m(posting_peak - idle):.0f})")
    print(f"  after deleting them       {m(deleted):8.0f} MiB  (+{m(deleted - idle):.0f})")
    for name, after, peak, gone in texts:
        print(f"  {mib} MiB of {name:26s} {m(after):8.0f} MiB  (+{m(after - idle):.0f}; peak +{m(peak - idle):.0f}); "
              f"deleted +{m(gone - idle):.0f}")
    print(f"  {saved} sessions of 2 MB    {m(before_save):8.0f} MiB; shutdown save peak +"
          f"{m(save_peak - before_save):.0f} MiB ({files} files written)")
    checks = [
        ("posted, above idle (peak)", posting_peak - idle, 1536 * MIB),
        ("after deletes, above idle", deleted - idle, 256 * MIB),
    ]
    for name, after, peak, gone in texts:
        checks += [(f"{name}, peak", peak - idle, 1536 * MIB),
                   (f"{name}, deleted", gone - idle, 256 * MIB)]
    checks += [
        ("added by the shutdown save", save_peak - before_save, 64 * MIB),
    ]
    for name, value, target in checks:
        verdict = "ok" if value < target else "MISSED"
        print(f"{name:28s} {m(value):6.0f} MiB (target < {m(target):.0f}) {verdict}")


if __name__ == "__main__":
    main()
