"""GET /api/v1/ingest/status and /api/v1/agents/status from a server in a process
of its own, over the sessions saved in a fresh home folder (USERPROFILE removed):
the answers byte for byte."""

import json
import urllib.request

WAIT = 30  # seconds any one step may take


def get(server, path):
    """The body bytes of an answer that must be 200 with a JSON content type."""
    with urllib.request.urlopen(server.base + path, timeout=WAIT) as answer:
        assert answer.status == 200
        assert answer.headers["content-type"] == "application/json"
        return answer.read()


def save(home, session_id, **members):
    folder = home / ".morva" / "sessions"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{session_id}.json").write_text(json.dumps({"id": session_id, **members}))


def unseen(agent_type):
    return {"active_sessions": 0, "agent_type": agent_type, "last_seen": None, "session_count": 0,
            "status": "not_detected"}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


KNOWN = ["aider", "antigravity", "autogen", "claude-code", "cline", "copilot", "crewai", "cursor", "devin",
         "langgraph", "windsurf"]


def test_an_empty_home_answers_the_waiting_monitor_and_the_eleven_known_agents(live_server, tmp_path):
    server = live_server(tmp_path)

    assert get(server, "/api/v1/ingest/status") == (
        b'{"activeSessions":0,"autoCreatedSessions":0,"message":"Waiting for agent activity...",'
        b'"status":"ok","totalDetections":0,"totalEventsInRing":0,"totalInterventions":0,'
        b'"totalObservations":0,"totalSessions":0}')
    assert get(server, "/api/v1/agents/status") == compact(
        {"agents": [unseen(name) for name in KNOWN], "total_agent_types_detected": 0})


def test_saved_sessions_are_counted_and_grouped_by_agent_type(live_server, tmp_path):
    started = {"type": "started", "agent_id": "root", "task": "t", "timestamp": "2025-01-02T03:04:05Z"}
    delta = {"type": "output_delta", "agent_id": "root", "text": "x", "timestamp": "2025-01-02T03:04:06Z"}
    save(tmp_path, "alpha", task="(live agent session)", agent_type="claude-code", status="running",
         created_at="2025-01-02T03:04:05+00:00", events=[delta, started], event_count=40)
    save(tmp_path, "beta", task="fix the parser", agent_type="cursor", status="completed",
         created_at="2025-01-02T03:04:05.5+00:00", completed_at="2025-01-02T04:00:00.123456+00:00",
         events=[started])
    save(tmp_path, "gamma", task="(live agent session) ", agent_type="openai-swarm", status="paused",
         created_at="2025-01-03T00:00:00.000000001+00:00")
    save(tmp_path, "delta", task="", agent_type="solo", status="running", created_at="2025-01-04T10:20:30.250+00:00")
    server = live_server(tmp_path)

    assert get(server, "/api/v1/ingest/status") == (
        b'{"activeSessions":2,"autoCreatedSessions":1,"message":"2 agent(s) being monitored",'
        b'"status":"ok","totalDetections":0,"totalEventsInRing":3,"totalInterventions":0,'
        b'"totalObservations":0,"totalSessions":4}')

    rows = {name: unseen(name) for name in KNOWN}
    rows["claude-code"] = {"active_sessions": 1, "agent_type": "claude-code",
                           "last_seen": "2025-01-02T03:04:05+00:00", "session_count": 1, "status": "connected"}
    rows["cursor"] = {"active_sessions": 0, "agent_type": "cursor",
                      "last_seen": "2025-01-02T04:00:00.123456+00:00", "session_count": 1, "status": "connected"}
    rows["openai-swarm"] = {"active_sessions": 0, "agent_type": "openai-swarm",
                            "last_seen": "2025-01-03T00:00:00.000000001+00:00", "session_count": 1,
                            "status": "connected"}
    rows["solo"] = {"active_sessions": 1, "agent_type": "solo", "last_seen": "2025-01-04T10:20:30.250+00:00",
                    "session_count": 1, "status": "connected"}
    assert get(server, "/api/v1/agents/status") == compact(
        {"agents": [rows[name] for name in sorted(rows)], "total_agent_types_detected": 4})
