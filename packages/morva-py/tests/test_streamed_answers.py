"""Answers that grow with what the server holds (a session's audit trail, its
replay and analysis, the session list) are sent piece by piece as the client
takes them: over both protocols they are the same bytes, HEAD tells what GET
sends, an HTTP/1.1 connection goes on after them, and a client that reads
nothing of them denies no other reader (the stream fixture with small answer
budgets)."""

import http.client
import json
import time

import httpx
import pytest

from test_http2 import CONNECTION_BUDGET, SERVER_BUDGET, WAIT, StalledPeer, start_fixture  # noqa: F401

SESSIONS = 3_000  # their list (about 1.3 MB) is far larger than the fixture's answer budgets


def event(session, i, command):
    return {"hookName": "PreToolUse", "sessionId": session, "agentId": "agent-1", "toolName": "Bash",
            "payload": {"tool_name": "Bash", "tool_input": {"command": command}, "n": i}}


def post_batch(client, url, events):
    answer = client.post(url("/api/v1/ingest/batch"), json={"events": events})
    assert answer.status_code == 200, answer.text
    return answer


@pytest.fixture
def budget_fixture(start_fixture):  # noqa: F811
    return start_fixture("--answer-budget", str(SERVER_BUDGET), "--connection-answer-budget", str(CONNECTION_BUDGET))


@pytest.fixture
def filled(budget_fixture):
    """The fixture with one session of events with escapes and unicode, some
    large, beside many small sessions."""
    texts = ["plain", 'quote " backslash \\ tab \t', "caf\u00e9 \u2192 \U0001F600", "x" * 300_000]
    with httpx.Client(timeout=WAIT) as client:
        post_batch(client, budget_fixture.url, [event("trail", i, texts[i % len(texts)]) for i in range(12)])
        for first in range(0, SESSIONS, 500):
            post_batch(client, budget_fixture.url,
                       [event(f"session-{n:05d}-" + "s" * 200, n, "ls") for n in range(first, first + 500)])
    return budget_fixture


GROWING = ["/api/v1/sessions/trail/audit?type=x&q=%C3%A9", "/api/v1/sessions/trail/audit/replay",
           "/api/v1/sessions/trail/analysis", "/api/v1/sessions"]


@pytest.mark.parametrize("path", GROWING)
def test_growing_answers_are_the_same_over_both_protocols_and_head_tells_their_length(filled, path):
    with httpx.Client(timeout=WAIT) as one, httpx.Client(http1=False, http2=True, timeout=WAIT) as two:
        first = one.get(filled.url(path))
        second = two.get(filled.url(path))
        head = one.head(filled.url(path))
    assert second.http_version == "HTTP/2"
    assert first.status_code == second.status_code == head.status_code == 200
    assert first.headers["content-type"] == second.headers["content-type"] == "application/json"
    assert first.content == second.content
    document = json.loads(first.content)
    if path == "/api/v1/sessions":
        assert document["total"] == SESSIONS + 1 == len(document["sessions"])
    elif "replay" in path:
        assert len(document["timeline"]) == 12
    elif "audit" in path:
        assert document["count"] == 12 and document["filters"] == {"type": "x", "q": "\u00e9"}
    else:
        assert len(document["event_log"]) == 12
    assert head.content == b""
    if "content-length" in head.headers:  # known before the answer is written: the stored texts' sizes
        assert int(head.headers["content-length"]) == len(first.content)


def test_an_http1_connection_goes_on_after_a_growing_answer(filled):
    connection = http.client.HTTPConnection("127.0.0.1", filled.port, timeout=WAIT)
    try:
        bodies = []
        for path in GROWING + GROWING:
            connection.request("GET", path)
            answer = connection.getresponse()
            bodies.append(answer.read())
            assert answer.status == 200 and answer.getheader("connection") != "close", path
        assert bodies[: len(GROWING)] == bodies[len(GROWING):]
    finally:
        connection.close()


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
def test_a_client_that_never_reads_the_session_list_denies_no_other_reader(filled, http2):
    # Several lists asked on a connection whose windows stay shut: each built
    # whole would be more than both budgets.
    stalled = StalledPeer(filled.port)
    asked = stalled.ask("/api/v1/sessions", count=3)
    assert [stalled.status[i] for i in asked] == [200] * 3
    with httpx.Client(http1=not http2, http2=http2, timeout=WAIT) as client:
        for _ in range(3):
            answer = client.get(filled.url("/api/v1/sessions"))
            assert answer.status_code == 200
            assert json.loads(answer.content)["total"] == SESSIONS + 1
        # Built answers still have their budgets.
        assert client.get(filled.url("/test/large?bytes=100000")).status_code == 200
    stalled.close()


def test_an_analysis_of_prompts_beyond_the_budgets_is_answered_whole(budget_fixture):
    # Its prompt history is written from the kept prompts as the client takes
    # it, like the audit trail: never refused for its size, on either protocol.
    prompts = [{"sessionId": "prompted", "hookName": "UserPromptSubmit", "agentId": "root",
                "payload": {"prompt": f"{i} caf\u00e9 \"\t" + "p" * 100_000}} for i in range(6)]
    with httpx.Client(timeout=WAIT) as client:
        post_batch(client, budget_fixture.url, prompts)
        answers = []
        for http2 in (False, True):
            with httpx.Client(http1=not http2, http2=http2, timeout=WAIT) as reader:
                answer = reader.get(budget_fixture.url("/api/v1/sessions/prompted/analysis"))
                assert answer.status_code == 200
                answers.append(answer.content)
        assert answers[0] == answers[1]
        history = json.loads(answers[0])["prompt_history"]
        assert [row["text"] for row in history] == [p["payload"]["prompt"] for p in prompts]


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
def test_an_answer_larger_than_the_budgets_waits_only_for_others(budget_fixture, http2):
    # Alone it goes whatever its size; while another unread answer holds the
    # room it needs it is refused, with a message that says so.
    huge = f"/test/large?bytes={SERVER_BUDGET + 1}"
    with httpx.Client(http1=not http2, http2=http2, timeout=WAIT) as client:
        for _ in range(2):
            answer = client.get(budget_fixture.url(huge))
            assert answer.status_code == 200 and len(answer.content) == SERVER_BUDGET + 1
        stalled = StalledPeer(budget_fixture.port)
        [held] = stalled.ask("/test/large?bytes=100000")
        assert stalled.status[held] == 200
        refused = client.get(budget_fixture.url(huge))
        assert refused.status_code == 503
        assert refused.json()["error"] == (
            "other clients' answers not yet read hold the memory this answer needs; retry when they are read")
        stalled.read_whole([held])
        deadline = time.monotonic() + WAIT
        while (answer := client.get(budget_fixture.url(huge))).status_code == 503:
            assert time.monotonic() < deadline
        assert answer.status_code == 200 and len(answer.content) == SERVER_BUDGET + 1
        stalled.close()


def test_a_growing_answer_nobody_reads_ends_at_the_write_limit(start_fixture):  # noqa: F811
    # What it holds (pointers to the events, dropped or not) goes with it.
    from hyperframe.frame import RstStreamFrame
    fixture = start_fixture("--write-ms", "300")
    with httpx.Client(timeout=WAIT) as client:
        for i in range(3):
            answer = client.post(fixture.url("/api/v1/ingest/event"), json=event("big", i, "x" * 1_000_000))
            assert answer.status_code == 200
    stalled = StalledPeer(fixture.port)
    [audit] = stalled.ask("/api/v1/sessions/big/audit")
    assert stalled.status[audit] == 200
    stalled.read_until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == audit)
    stalled.close()
