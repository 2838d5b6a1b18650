"""The audit and analytics routes over a real server process, against answers
written by hand.

The sessions are session files written before the server starts (one per
status, three of them scored, one whose id holds a slash, and one holding three
events saved newest first, the middle one a message whose structured content
has no JSON form), and two sessions posted through the ingest route with fixed
event times: one started and stopped, one started with a failed tool call. One
server (the shared module server: its own process, HOME a fresh temporary
folder, USERPROFILE removed) serves the whole file."""

import http.client
import json

import pytest

WAIT = 30  # seconds any one step may take

DIMENSIONS = {"token_efficiency": 1.0, "latency": 1.0, "cost": 1.0, "accuracy": 1.0, "orchestration": 1.0,
              "security": 1.0, "reliability": 1.0, "context_quality": 1.0, "compliance": 1.0}


def health(overall, trend):
    return {"agent_id": "agent", "overall": overall, "dimensions": DIMENSIONS, "trend": trend}


STARTED = {"type": "started", "agent_id": "agent", "task": "go", "timestamp": "2026-01-02T03:04:05Z"}
UNWRITABLE = {"type": "message_sent", "from": "agent", "to": ["peer"], "content": ["structured"],
              "timestamp": "2026-01-02T03:04:06Z"}
COMPLETED = {"type": "completed", "agent_id": "agent", "summary": "done", "timestamp": "2026-01-02T03:04:07Z"}

# (file name, document); the file name does not matter, the "id" member does.
SESSION_FILES = [
    ("pending.json", {"id": "p-pending", "task": "t pending", "agent_type": "solo", "status": "pending"}),
    ("running.json", {"id": "p-running", "task": "t running", "agent_type": "solo", "status": "running",
                      "health_score": health(0.25, "Improving")}),
    ("paused.json", {"id": "p-paused", "task": "t paused", "agent_type": "solo", "status": "paused",
                     "health_score": health(0.5, "Stable")}),
    ("completed.json", {"id": "p-completed", "task": "t completed", "agent_type": "solo",
                        "status": "completed", "health_score": health(1.0, "Degrading")}),
    ("failed.json", {"id": "p-failed", "task": "t failed", "agent_type": "solo", "status": "failed"}),
    ("cancelled.json", {"id": "p-cancelled", "task": "t cancelled", "agent_type": "solo",
                        "status": "cancelled"}),
    ("slash.json", {"id": "a/b", "task": "t slash", "agent_type": "claude-code", "status": "paused"}),
    # Saved newest first, as the server's own files hold them.
    ("three.json", {"id": "three", "task": "t three", "agent_type": "claude-code", "status": "completed",
                    "event_count": 500, "events": [COMPLETED, UNWRITABLE, STARTED]}),
]
# (session id, agent id, [(hook, tool name, payload, flags)]), posted in this order
# one second apart from T0 (2026-01-01T00:00:00Z).
T0 = 1_767_225_600_000
INGESTED = [
    ("ing-done", "agent-1", [("SessionStart", "", {"prompt": "fix the bug"}, {"startsSession": True}),
                             ("Stop", "", {}, {"stopsSession": True})]),
    ("ing-fail", "agent-2", [("SessionStart", "", {"prompt": "run tests"}, {"startsSession": True}),
                             ("PostToolUseFailure", "Bash", {"error": "boom", "duration_ms": 12}, {})]),
]
INGESTED_EVENTS = {
    "ing-done": [
        {"agent_id": "agent-1", "task": "fix the bug", "timestamp": "2026-01-01T00:00:00Z", "type": "started"},
        {"agent_id": "agent-1", "summary": "Session completed", "timestamp": "2026-01-01T00:00:01Z",
         "type": "completed"},
    ],
    "ing-fail": [
        {"agent_id": "agent-2", "task": "run tests", "timestamp": "2026-01-01T00:00:02Z", "type": "started"},
        {"agent_id": "agent-2", "result": {"content": "boom", "duration_ms": 12, "is_error": True,
                                           "token_count": 0},
         "timestamp": "2026-01-01T00:00:03Z", "tool": "Bash", "type": "tool_call_end"},
    ],
}
STATUS = {"ing-done": "completed", "ing-fail": "running", "p-pending": "pending", "p-running": "running", "p-paused": "paused", "p-completed": "completed",
          "p-failed": "failed", "p-cancelled": "cancelled", "a/b": "paused", "three": "completed"}
TASK = {document["id"]: document["task"] for _, document in SESSION_FILES} | {
    "ing-done": "fix the bug", "ing-fail": "run tests"}
AGENT_TYPE = {document["id"]: document["agent_type"] for _, document in SESSION_FILES} | {
    "ing-done": "claude-code", "ing-fail": "claude-code"}

# The three events as the audit routes write them: oldest first, keys sorted,
# the unwritable message as {} in its place.
THREE_EVENTS = [
    {"agent_id": "agent", "task": "go", "timestamp": "2026-01-02T03:04:05Z", "type": "started"},
    {},
    {"agent_id": "agent", "summary": "done", "timestamp": "2026-01-02T03:04:07Z", "type": "completed"},
]
THREE_EVENTS_TEXT = (b'[{"agent_id":"agent","task":"go","timestamp":"2026-01-02T03:04:05Z","type":"started"},'
                     b'{},{"agent_id":"agent","summary":"done","timestamp":"2026-01-02T03:04:07Z",'
                     b'"type":"completed"}]')


def write_session_files(home):
    sessions = home / ".morva" / "sessions"
    sessions.mkdir(parents=True)
    for name, document in SESSION_FILES:
        (sessions / name).write_text(json.dumps(document))


@pytest.fixture(scope="module")
def server(start_module_server):
    live = start_module_server(write_session_files)
    assert "Loaded 8 historical sessions\n" in live.seen
    client = Client(live.port)
    client.ingested_health = {}
    step = 0
    for session_id, agent_id, hooks in INGESTED:
        for hook, tool, payload, flags in hooks:
            envelope = {"agentClass": "claude-code", "sessionId": session_id, "agentId": agent_id,
                        "hookName": hook, "toolName": tool, "payload": payload, "cwd": str(live.home),
                        "timestamp": T0 + 1000 * step, "flags": flags}
            step += 1
            answer = client.post_json("/api/v1/ingest/event", envelope)
            client.ingested_health[session_id] = answer["pipeline"]["health"]["overall"]
    return client


class Client:
    def __init__(self, port):
        self.port = port

    def call(self, method, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        connection.request(method, path)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, answer.headers, data

    def post_json(self, path, document):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        connection.request("POST", path, body=json.dumps(document).encode(),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        assert answer.status == 200, (path, data)
        return json.loads(data)

    def get(self, path):
        status, headers, data = self.call("GET", path)
        assert (status, headers["Content-Type"]) == (200, "application/json"), (path, data)
        return json.loads(data)


def quoted(session_id):
    return session_id.replace("/", "%2F")


# ---- audit ---------------------------------------------------------------------

@pytest.mark.parametrize("session_id", list(STATUS))
def test_audit_routes_per_session(server, session_id):
    base = f"/api/v1/sessions/{quoted(session_id)}/audit"
    events = THREE_EVENTS if session_id == "three" else INGESTED_EVENTS.get(session_id, [])
    assert server.get(base) == {"count": len(events), "events": events, "filters": {}, "session_id": session_id}
    assert server.get(base + "/report") == {
        "agent_type": AGENT_TYPE[session_id], "events_count": len(events), "harness_effectiveness": "passive",
        "result": None, "session_id": session_id, "status": STATUS[session_id], "task": TASK[session_id]}
    assert server.get(base + "/export") == {"events": len(events), "exported": True, "format": "json",
                                            "session_id": session_id}
    assert server.get(base + "/replay") == {"bookmarks": [], "session_id": session_id, "timeline": events}


def test_audit_trail_bytes(server):
    status, _, data = server.call("GET", "/api/v1/sessions/three/audit?type=tool_call_end&limit=2")
    assert status == 200
    assert data == (b'{"count":3,"events":' + THREE_EVENTS_TEXT +
                    b',"filters":{"limit":"2","type":"tool_call_end"},"session_id":"three"}')
    status, _, data = server.call("GET", "/api/v1/sessions/three/audit/replay")
    assert data == b'{"bookmarks":[],"session_id":"three","timeline":' + THREE_EVENTS_TEXT + b"}"


@pytest.mark.parametrize("query,format_", [("", "json"), ("?format=", ""), ("?format=csv", "csv"),
                                           ("?format=%3D1%2B1", "=1+1"), ("?format=a&format=b", "b")])
def test_audit_export_format(server, query, format_):
    for session_id, events in [("three", 3), ("nope", 0)]:
        assert server.get(f"/api/v1/sessions/{session_id}/audit/export{query}") == {
            "events": events, "exported": True, "format": format_, "session_id": session_id}


@pytest.mark.parametrize("session_id", ["nope", "a", "THREE", "a%20b"])
def test_audit_missing_session(server, session_id):
    decoded = session_id.replace("%20", " ")
    base = f"/api/v1/sessions/{session_id}/audit"
    assert server.get(base) == {"error": "session not found", "events": [], "session_id": decoded}
    assert server.get(base + "/report") == {"error": "session not found"}
    assert server.get(base + "/replay") == {"error": "session not found"}
    assert server.get(base + "/export") == {"events": 0, "exported": True, "format": "json",
                                            "session_id": decoded}


def test_audit_refusals(server):
    for suffix in ["", "/report", "/export", "/replay"]:
        status, _, _ = server.call("GET", f"/api/v1/sessions/%FF/audit{suffix}")
        assert status == 400, suffix
        status, headers, _ = server.call("POST", f"/api/v1/sessions/three/audit{suffix}")
        assert (status, headers["Allow"]) == (405, "GET, HEAD"), suffix


# ---- analytics --------------------------------------------------------------------

def by_id(rows):
    return sorted(rows, key=lambda row: row["session_id"])


def test_analytics_answers(server):
    status, _, data = server.call("GET", "/api/v1/analytics/overview")
    assert (status, data) == (200, b'{"avg_health":1.0,"completed":3,"interventions_total":0,"running":2,'
                                   b'"total_cost":0.0,"total_sessions":10,"total_tokens":0}')

    tokens = server.get("/api/v1/analytics/tokens")
    assert list(tokens) == ["tokens"]
    assert by_id(tokens["tokens"]) == by_id(
        [{"session_id": session_id, "status": status, "tokens": 0} for session_id, status in STATUS.items()])

    status, _, data = server.call("GET", "/api/v1/analytics/costs")
    costs = json.loads(data)
    assert by_id(costs["costs"]) == by_id(
        [{"cost": 0.0, "session_id": session_id, "status": status} for session_id, status in STATUS.items()])
    assert data.count(b'"cost":0.0,') == 10

    status, _, data = server.call("GET", "/api/v1/analytics/interventions")
    assert data == b'{"interventions":[],"total":0}'

    # An ingested session's row carries the score of its last ingest answer.
    assert by_id(server.get("/api/v1/analytics/health")["health_trend"]) == [
        {"overall": server.ingested_health["ing-done"], "session_id": "ing-done", "trend": "Stable"},
        {"overall": server.ingested_health["ing-fail"], "session_id": "ing-fail", "trend": "Stable"},
        {"overall": 1.0, "session_id": "p-completed", "trend": "Degrading"},
        {"overall": 0.5, "session_id": "p-paused", "trend": "Stable"},
        {"overall": 0.25, "session_id": "p-running", "trend": "Improving"},
    ]


@pytest.mark.parametrize("route", ["overview", "tokens", "costs", "interventions", "health"])
def test_analytics_other_methods_and_queries(server, route):
    status, headers, _ = server.call("POST", f"/api/v1/analytics/{route}")
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    assert server.get(f"/api/v1/analytics/{route}?x=1&x=2") == server.get(f"/api/v1/analytics/{route}")
