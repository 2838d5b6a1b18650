"""What findings that quote clients' texts make the server build, through
`serve()` (standard library only, bench/served.py watches and kills it):

  long-path-posts   45 batch posts into one session, each one PreToolUse
                    element whose file_path is a 1.9 MB name of no file;
                    each post's answer, then the session's detail and its
                    /analysis (HTTP/1.1, read whole), their sizes and times
  many-references   one batch post of at most 2 MiB holding as many
                    PreToolUse elements as fit (at most 10,000), each naming
                    a short distinct file that does not exist, into a fresh
                    session: the answer's size and time
  one-reference-langchain    the same naming one file, under a preset whose
                    detectors count reads (each pass's findings are new texts)
  many-references-langchain  distinct files under that preset
  one-reference-langchain-8  eight clients at once, each its own session
  analysis-readers-16  45 such posts of 300 kB paths, then 16 HTTP/1.1 readers
                    of the session's /analysis that read nothing

Each prints its figures and the server's peak resident set above idle.
Usage: python3 bench/findings_quotes.py <python with _morva_sdk> [scenario...]
"""

import http.client
import json
import socket
import sys
import threading
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from served import MIB, WAIT, Server, finish  # noqa: E402

BODY_LIMIT = 2 * 1024 * 1024
MAX_BATCH_EVENTS = 10_000
LONG_PATH_BYTES = 1_900_000


def element(session, path):
    return {"hookName": "PreToolUse", "sessionId": session, "toolName": "Read",
            "payload": {"tool_input": {"file_path": path}}}


def batch_body(elements, agent_class="claude-code"):
    return json.dumps({"agentClass": agent_class, "events": elements}).encode()


def fetch(port, method, path, body=None):
    """(status or the error's name, answer bytes, seconds); the answer is
    read in pieces and only counted."""
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        size = 0
        while piece := answer.read(1 << 20):
            size += len(piece)
        return answer.status, size, time.monotonic() - began
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__, 0, time.monotonic() - began
    finally:
        connection.close()


def peak_text(server):
    text = f"peak +{(server.peak - server.idle) / MIB:.0f} MiB above idle ({server.idle / MIB:.0f} MiB)"
    return text + (f", {server.killed_text()}" if server.killed else "")


def long_path_posts(python, posts=45):
    server = Server(python)
    try:
        session = "long-paths"
        sizes, slowest = [], 0.0
        for i in range(posts):
            path = f"/no/such/folder/{i:03d}/" + "x" * (LONG_PATH_BYTES - 24)
            status, size, took = fetch(server.port, "POST", "/api/v1/ingest/batch",
                                       batch_body([element(session, path)]))
            if status != 200:
                print(f"  post {i + 1}: {status} after {took:.1f} s; {peak_text(server)}")
                return
            sizes.append(size)
            slowest = max(slowest, took)
        print(f"  {posts} posts: answers {min(sizes) / 1e6:.3f}..{max(sizes) / 1e6:.3f} MB "
              f"(posts 1, 3, 36, 45: {', '.join(f'{sizes[k] / 1e6:.3f}' for k in (0, 2, 35, posts - 1))} MB), "
              f"slowest {slowest:.2f} s")
        for label, path in (("detail", f"/api/v1/sessions/{session}"),
                            ("analysis", f"/api/v1/sessions/{session}/analysis")):
            # The answer before may hold the budget for a moment after its client read it all.
            for retry in range(20):
                status, size, took = fetch(server.port, "GET", path)
                if status != 503:
                    break
                time.sleep(0.1)
            print(f"  {label}: {status}, {size / 1e6:.3f} MB in {took:.2f} s" + (f" ({retry} retries)" if retry else ""))
        print(f"  {peak_text(server)}")
    finally:
        finish(server)


def references_body(session, agent_class, same_path):
    """As many elements as a body holds, each naming a file that does not exist."""
    elements = []
    # Each element costs its text and a comma; the frame, a few dozen bytes.
    used = len(batch_body([], agent_class))
    while len(elements) < MAX_BATCH_EVENTS:
        name = 0 if same_path else len(elements)
        candidate = element(session, f"/no/such/folder/{name:05d}.rs")
        cost = len(json.dumps(candidate)) + 2
        if used + cost > BODY_LIMIT:
            break
        elements.append(candidate)
        used += cost
    return len(elements), batch_body(elements, agent_class)


def many_references(python, agent_class="claude-code", same_path=False, clients=1):
    server = Server(python)
    try:
        results = [None] * clients

        def one(i):
            count, body = references_body(f"many-references-{i}", agent_class, same_path)
            results[i] = (count, len(body)) + fetch(server.port, "POST", "/api/v1/ingest/batch", body)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for count, length, status, size, took in results:
            print(f"  {count} elements in {length / 1e6:.2f} MB: {status}, answer {size / 1e6:.1f} MB in {took:.1f} s")
        print(f"  {peak_text(server)}")
    finally:
        finish(server)


def analysis_readers(python, posts=45, path_bytes=300_000, readers=16):
    """Posts like long-path-posts' of `path_bytes` paths, then `readers`
    HTTP/1.1 readers of the session's /analysis that read its first bytes
    and nothing more."""
    server = Server(python)
    try:
        session = "analysis-readers"
        for i in range(posts):
            path = f"/no/such/folder/{i:03d}/" + "x" * (path_bytes - 24)
            status, _, _ = fetch(server.port, "POST", "/api/v1/ingest/batch", batch_body([element(session, path)]))
            if status != 200:
                print(f"  post {i + 1}: {status}; {peak_text(server)}")
                return
        server.reset_peak()
        held, statuses = [], {}
        for _ in range(readers):
            reader = socket.socket()
            reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            reader.connect(("127.0.0.1", server.port))
            reader.sendall(f"GET /api/v1/sessions/{session}/analysis HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
            status = reader.recv(12).split(b" ")[1].decode()
            statuses[status] = statuses.get(status, 0) + 1
            held.append(reader)
        time.sleep(2)  # the readers hold what they were given meanwhile
        _, _, small = fetch(server.port, "POST", "/api/v1/ingest/event",
                            json.dumps({"hookName": "Notification", "sessionId": "fresh", "agentClass": "claude-code",
                                        "payload": {"message": "x" * 1000}}).encode())
        print(f"  {readers} readers that read nothing: {statuses}; a fresh 1 kB post {small:.2f} s; "
              f"{peak_text(server)}")
        for reader in held:
            reader.close()
    finally:
        finish(server)


SCENARIOS = {
    "long-path-posts": long_path_posts,
    "many-references": many_references,
    # A preset whose detectors also count reads: each pass's count is new.
    "one-reference-langchain": lambda python: many_references(python, "langchain", same_path=True),
    "many-references-langchain": lambda python: many_references(python, "langchain"),
    # Eight clients at once, each posting the batch above into its own session.
    "one-reference-langchain-8": lambda python: many_references(python, "langchain", same_path=True, clients=8),
    "analysis-readers-16": analysis_readers,
}


def main():
    python = sys.argv[1]
    for name in sys.argv[2:] or SCENARIOS:
        print(name, flush=True)
        SCENARIOS[name](python)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
