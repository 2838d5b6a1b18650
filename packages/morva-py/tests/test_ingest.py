"""The ingest routes on a real server in its own process: a realistic session as
the hook scripts post it, and what the status routes then report.

Every server runs with HOME pointing at a fresh temporary folder, USERPROFILE
removed and the model variables unset, on a port the system picks."""

import asyncio
import json
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

# The server process helper of the serve tests (pytest imports test files by
# path, so their folder is not on the import path by itself).
sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_serve import WAIT, ServerProcess, serve_script  # noqa: E402
from test_streams import split_frames, subscribed  # noqa: E402

import httpx  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402

FIXTURES = Path(__file__).resolve().parents[2] / "morva-server" / "tests" / "fixtures"
MODEL_VARIABLES = ["CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL"]


@pytest.fixture
def server(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    process = ServerProcess(home, serve_script(0), env={name: None for name in MODEL_VARIABLES})
    process.home = home
    process.port = process.wait_for_port()
    process.wait_for(r"<time> Morva server started on .*")
    yield process
    process.stop()


def post(port, path, body):
    data = json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        return answer.status, json.loads(answer.read())


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=WAIT) as answer:
        return answer.status, json.loads(answer.read())


def stream_a():
    return json.loads((FIXTURES / "ingest" / "stream_a.json").read_text())


def test_a_realistic_session_ends_completed_with_its_counters(server):
    stream = stream_a()
    answers = []
    for envelope in stream:
        status, answer = post(server.port, "/api/v1/ingest/event", envelope)
        assert status == 200
        assert list(answer) == ["hookName", "ingested", "pipeline", "sessionId", "status"]
        assert (answer["status"], answer["ingested"], answer["sessionId"]) == ("ok", True, "s1")
        assert answer["hookName"] == envelope["hookName"]
        answers.append(answer["pipeline"])
    assert all(pipeline["health"] is not None for pipeline in answers)
    # Only the session rules find something in this stream: the error rate at
    # the pass of event 8 (the error of event 6 is counted after its own pass)
    # and the pressure at the pass of event 15 (recorded by event 13, whose
    # count is no multiple of three, and event 14 is no tool result).
    found = {number: [entry["category"] for entry in pipeline["detections"]]
             for number, pipeline in enumerate(answers, start=1) if pipeline["detections"]}
    assert found == {8: ["accuracy_risk"], 15: ["stale_context"]}
    assert answers[14]["strategies"] == [{"detection": "stale_context",
                                          "intervention": "Compact: reduce context from 91% to target 60%",
                                          "strategy": "compact"}]

    assert get(server.port, "/api/v1/ingest/status") == (200, {
        "activeSessions": 0, "autoCreatedSessions": 0, "message": "Waiting for agent activity...",
        "status": "ok", "totalDetections": 2, "totalEventsInRing": 16, "totalInterventions": 2,
        "totalObservations": answers_observations(answers), "totalSessions": 1})
    _, agents = get(server.port, "/api/v1/agents/status")
    row = next(row for row in agents["agents"] if row["agent_type"] == "claude-code")
    assert (row["session_count"], row["status"]) == (1, "connected")

    server.ctrl_c()
    assert server.finish() == 0
    saved = json.loads((server.home / ".morva" / "sessions" / "s1.json").read_text())
    expected = {
        "task": "fix the failing parser test", "status": "completed", "model_name": "claude-sonnet-4-5",
        "stop_reason": "end_turn", "tool_counts": {"Bash": 2, "Edit": 1, "Read": 1}, "tool_errors": {"Bash": 1},
        "total_input_tokens": 1500, "total_output_tokens": 300,
        "subagent_count": 1, "user_prompt_count": 1, "event_count": 16, "agent_type": "claude-code",
        "preset": "claude-code", "prompt_history": ["fix the failing parser test"],
        "context_pressure_history": [0.91], "detections_count": 2,
    }
    assert {key: saved.get(key) for key in expected} == expected
    assert saved["completed_at"] is not None
    assert any(line.endswith("Auto-created session from ingest event session_id=s1 agent_class=claude-code")
               for line in server.lines)


def answers_observations(answers):
    return sum(len(pipeline["observations"]) for pipeline in answers)


def test_refused_bodies_and_control_characters_in_logs(server):
    request = urllib.request.Request(f"http://127.0.0.1:{server.port}/api/v1/ingest/event", data=b"{",
                                     method="POST", headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=WAIT)
    assert refused.value.code == 400
    status, answer = post(server.port, "/api/v1/ingest/event",
                          {"sessionId": "x\ny", "agentClass": "a\r\nb\x1b[31m", "hookName": "Stop"})
    assert status == 200 and answer["sessionId"] == "x\ny"
    server.wait_for(r"<time> Auto-created session from ingest event session_id=x\\ny agent_class=a\\r\\nb\\x1b\[31m")
    assert get(server.port, "/api/v1/ingest/status")[1]["totalSessions"] == 1


# The longest session id stored (kMaxSessionIdBytes); the head limit is 64 KiB.
MAX_SESSION_ID_BYTES = 1024


def test_a_session_of_the_longest_id_is_deleted_and_a_longer_one_is_refused(server):
    # Four-byte characters, every byte percent-encoded: the longest path a
    # client can send for a stored session.
    longest = "\U0001F600" * (MAX_SESSION_ID_BYTES // 4)
    assert len(longest.encode()) == MAX_SESSION_ID_BYTES
    assert post(server.port, "/api/v1/ingest/event", {"sessionId": longest, "hookName": "Stop"})[0] == 200
    request = urllib.request.Request(
        f"http://127.0.0.1:{server.port}/api/v1/sessions/{urllib.parse.quote(longest, safe='')}", method="DELETE")
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        assert (answer.status, json.loads(answer.read())) == (200, {"deleted": longest})

    for road, body in [("event", {"sessionId": longest + "x", "hookName": "Stop"}),
                       ("batch", {"events": [{"sessionId": "fine", "hookName": "Stop"},
                                             {"sessionId": longest + "x", "hookName": "Stop"}]}),
                       ("transcript", {"sessionId": longest + "x", "totalInputTokens": 1})]:
        with pytest.raises(urllib.error.HTTPError) as refused:
            post(server.port, f"/api/v1/ingest/{road}", body)
        assert refused.value.code == 400, road
        assert json.loads(refused.value.read()) == {
            "error": f"session id is longer than {MAX_SESSION_ID_BYTES} bytes"}, road
    assert get(server.port, "/api/v1/ingest/status")[1]["totalSessions"] == 0


def golden_hooks():
    """The hook documents of the conversion tests with the event text each gives
    ("" for none), in name order."""
    folder = FIXTURES / "hooks"
    return [(json.loads(path.read_text()), path.with_suffix(".event").read_text().strip())
            for path in sorted(folder.glob("*.json"))]


def test_live_streams_get_each_stored_event_once_in_order_as_its_golden_text(live_server):
    server = live_server()
    hooks = golden_hooks()
    session = hooks[0][0]["sessionId"]
    assert all(envelope["sessionId"] == session for envelope, _ in hooks)
    expected = [text for _, text in hooks if text]
    assert len(expected) == len(hooks) - 1  # one textless Notification
    # The session exists before the streams open (a stream of an unknown id
    # ends at once); a textless Notification creates it and stores nothing.
    post(server.port, "/api/v1/ingest/event", {"sessionId": session, "hookName": "Notification"})
    transcript = {"sessionId": session, "totalInputTokens": 100, "totalOutputTokens": 50, "totalCacheRead": 10,
                  "totalCacheWrite": 5, "models": ["claude-sonnet-4-6"]}
    marker = {"sessionId": session, "hookName": "Marker", "agentId": "root", "timestamp": 1}
    marker_text = ('{"type":"output_delta","agent_id":"root","text":"[Marker] ",'
                   '"timestamp":"1970-01-01T00:00:00.001Z"}')

    async def scenario():
        async with httpx.AsyncClient(timeout=WAIT) as client:
            async with client.stream("GET", f"{server.base}/api/v1/sessions/{session}/stream") as response:
                assert response.status_code == 200
                async with connect(f"ws://127.0.0.1:{server.port}/ws", ping_interval=None) as ws:
                    await ws.send(json.dumps({"action": "subscribe", "session_id": session}))
                    assert await ws.recv() == subscribed(session)
                    for envelope, _ in hooks:
                        await asyncio.to_thread(post, server.port, "/api/v1/ingest/event", envelope)
                    await asyncio.to_thread(post, server.port, "/api/v1/ingest/transcript", transcript)
                    await asyncio.to_thread(post, server.port, "/api/v1/ingest/event",
                                            {"sessionId": session, "hookName": "Notification"})
                    await asyncio.to_thread(post, server.port, "/api/v1/ingest/event", marker)
                    count = len(expected) + 2
                    over_ws = [await asyncio.wait_for(ws.recv(), WAIT) for _ in range(count)]
                    frames, rest = [], b""
                    chunks = response.aiter_raw()
                    while len([f for f in frames if f != ":"]) < count:
                        rest += await asyncio.wait_for(anext(chunks), WAIT)
                        more, rest = split_frames(rest)
                        frames += more
                    return over_ws, [f for f in frames if f != ":"]

    over_ws, over_sse = asyncio.run(scenario())
    for received in (over_ws, over_sse):
        assert received[:len(expected)] == expected
        usage = json.loads(received[len(expected)])
        assert (usage["type"], usage["agent_id"], usage["input"], usage["output"], usage["cache_read"],
                usage["cache_write"], usage["model"]) == ("token_usage", session, 100, 50, 10, 5, "claude-sonnet-4-6")
        # The textless Notification sent nothing: the marker comes next.
        assert received[len(expected) + 1] == marker_text
        assert len(received) == len(expected) + 2
