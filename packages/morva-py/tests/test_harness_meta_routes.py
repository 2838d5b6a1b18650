"""The harness switchboard and the self-improvement routes over a real socket:
golden answers on a fresh server, the switch rules as the layer delivers
bodies, refusals that change nothing, concurrency, and a restart."""

import json
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

JSON = "application/json"


def compact(value):
    """The server's compact JSON text: keys in byte order, no blanks, non-ASCII
    as is."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)

OBSERVERS = ["token", "latency", "cost", "accuracy", "security", "reliability", "context_quality", "orch",
             "comm", "compliance", "memory", "diversity"]
DETECTORS = ["loop", "stale_context", "cost_anomaly", "deadlock", "hallucination", "prompt_injection",
             "secret_leak", "variety_collapse", "conversation_stall", "goal_drift", "model_mismatch",
             "accuracy_risk", "runaway_cost", "resource_exhaustion", "output_degradation", "compliance_gap"]
STRATEGIES = ["nudge", "compact", "pause", "escalate", "fork", "reroute", "rollback", "diversify", "isolate",
              "circuit_break", "replace", "interject", "degrade", "quarantine"]

DEFAULT_HARNESS = compact({
    "all_detectors": DETECTORS, "all_observers": OBSERVERS, "all_strategies": STRATEGIES,
    "detector_count": 16, "detectors": DETECTORS, "dry_run": False, "observer_count": 12,
    "observers": OBSERVERS, "preset": "claude-code", "strategies": STRATEGIES, "strategy_count": 14,
    "version": "0.3.0"})


@pytest.fixture
def server(live_server):
    return live_server()


def test_fresh_server_answers(server):
    golden = [
        ("GET", "/api/v1/harness", None, DEFAULT_HARNESS),
        ("GET", "/api/v1/harness/versions", None, '{"current":"0.3.0","versions":["0.3.0"]}'),
        ("GET", "/api/v1/harness/detectors/efficacy", None,
         '{"detectors":[],"message":"Efficacy data requires completed sessions"}'),
        ("GET", "/api/v1/harness/strategies/efficacy", None,
         '{"message":"Efficacy data requires completed sessions","strategies":[]}'),
        ("GET", "/api/v1/meta/ab-tests", None,
         '{"ab_tests":[],"message":"A/B testing requires 2+ completed sessions with different harness configs",'
         '"sessions_available":0,"total":0}'),
        ("GET", "/api/v1/meta/weaknesses", None,
         '{"completed_sessions":0,"session_count":0,"total":0,"total_detections":0,"total_interventions":0,'
         '"weaknesses":[]}'),
        ("GET", "/api/v1/meta/edits", None, '{"completed_sessions":0,"edits":[],"total":0}'),
        ("POST", "/api/v1/meta/improve", "{}",
         '{"completed_sessions":0,"message":"No completed sessions to analyze. Run some agent sessions first.",'
         '"sessions_available":0,"status":"not_enough_data"}'),
    ]
    for method, path, body, answer in golden:
        assert server.text(method, path, body) == answer, path


def test_switches_as_requests_carry_them(server):
    # (body, type, id, enabled, observers after the step)
    steps = [
        ('{"type":"observer","id":"token","enabled":false}', "observer", "token", False, OBSERVERS[1:]),
        ('{"type":"observer","id":"token","enabled":true}', "observer", "token", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer","id":"token"}', "observer", "token", True, OBSERVERS[1:] + ["token"]),
        # Names outside the rule catalogue are echoed and change nothing.
        ('{"type":"observer","id":"x-1"}', "observer", "x-1", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer"}', "observer", "", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer","id":"loop"}', "observer", "loop", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer","enabled":false}', "observer", "", False, OBSERVERS[1:] + ["token"]),
        # An `enabled` that is no boolean counts as true: the name stays listed.
        ('{"type":"observer","id":"token","enabled":"false"}', "observer", "token", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer","id":"token","enabled":0}', "observer", "token", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer","id":"token","enabled":null}', "observer", "token", True, OBSERVERS[1:] + ["token"]),
        ('{"type":"observer","id":"x-1","enabled":false}', "observer", "x-1", False, OBSERVERS[1:] + ["token"]),
        ('{"type":"Observer","id":"latency","enabled":false}', "Observer", "latency", False, OBSERVERS[1:] + ["token"]),
        ('{"type":"observers","id":"latency","enabled":false}', "observers", "latency", False, OBSERVERS[1:] + ["token"]),
        ("[]", "", "", True, OBSERVERS[1:] + ["token"]),
        ("null", "", "", True, OBSERVERS[1:] + ["token"]),
        ("5", "", "", True, OBSERVERS[1:] + ["token"]),
        ('"x"', "", "", True, OBSERVERS[1:] + ["token"]),
    ]
    for body, kind, rule_id, enabled, observers in steps:
        answer = server.json("PUT", "/api/v1/harness", body)
        assert answer == {"detectors": DETECTORS, "dry_run": False, "enabled": enabled, "id": rule_id,
                          "observers": observers, "strategies": STRATEGIES, "type": kind,
                          "updated": True}, body
        view = server.json("GET", "/api/v1/harness")
        assert view["observers"] == observers and view["observer_count"] == len(observers), body
        assert view["all_observers"] == OBSERVERS

    for body, dry_run in [('{"type":"intervention","id":"ignored","enabled":false}', True),
                          ('{"type":"intervention"}', False),
                          ('{"type":"intervention","enabled":false}', True),
                          ('{"type":"intervention","enabled":true}', False)]:
        assert server.json("PUT", "/api/v1/harness", body)["dry_run"] is dry_run
        assert server.json("GET", "/api/v1/harness")["dry_run"] is dry_run


def test_unknown_ids_are_echoed_exactly_and_add_nothing(server):
    ids = ["../../x", "a\u0000b", "d\u00e9tecteur \U0001F50D", "z" * (1 << 20), "Loop", "loop "]
    for rule_id in ids:
        body = json.dumps({"type": "detector", "id": rule_id, "enabled": True})
        answer = server.json("PUT", "/api/v1/harness", body)
        assert answer["id"] == rule_id and answer["detectors"] == DETECTORS
    assert server.text("GET", "/api/v1/harness") == DEFAULT_HARNESS


def test_refused_bodies_change_nothing(server):
    server.json("PUT", "/api/v1/harness", '{"type":"strategy","id":"pause","enabled":false}')
    before = server.text("GET", "/api/v1/harness")
    switch_off = '{"type":"detector","id":"loop","enabled":false}'
    too_big = '{"type":"detector","id":"loop","enabled":false,"pad":"' + "x" * 2_097_152 + '"}'
    for body, content_type, status in [(too_big, JSON, 413), (switch_off, "text/plain", 415),
                                       (switch_off, None, 415), ('{"type":"detector",', JSON, 400),
                                       ("", JSON, 400)]:
        got, _ = server.call("PUT", "/api/v1/harness", body, content_type)
        assert got == status, (content_type, body[:40])
        assert server.text("GET", "/api/v1/harness") == before
    # The improvement cycle needs a JSON body too, though it never reads it.
    assert server.call("POST", "/api/v1/meta/improve", "", JSON)[0] == 400
    assert server.call("POST", "/api/v1/meta/improve", "{}", "text/plain")[0] == 415
    for body in ["null", "[]", '{"anything":1}']:
        assert server.json("POST", "/api/v1/meta/improve", body)["status"] == "not_enough_data"


def test_edit_acknowledgements_take_only_the_path(server):
    long_id = "e" * 10240
    for raw, decoded in [("abc", "abc"), ("a%2Fb", "a/b"), ("..%2F..%2Fx", "../../x"), (long_id, long_id)]:
        for body, content_type in [(None, None), ("{}", JSON), ("not json", "text/plain"), ("{", JSON)]:
            accepted = server.text("POST", f"/api/v1/meta/edits/{raw}/accept", body, content_type)
            assert accepted == compact({"accepted": decoded, "status": "rule_updated"})
            rejected = server.text("POST", f"/api/v1/meta/edits/{raw}/reject", body, content_type)
            assert rejected == compact({"rejected": decoded})
    assert server.call("POST", "/api/v1/meta/edits/%FF/accept", None, None)[0] == 400
    assert server.call("POST", "/api/v1/meta/edits/%FF/reject", None, None)[0] == 400
    assert server.call("GET", "/api/v1/meta/edits/abc/accept", None, None)[0] == 405


def test_concurrent_switches_and_reads(server):
    ids = DETECTORS
    for rule_id in ids:
        server.json("PUT", "/api/v1/harness", json.dumps({"type": "detector", "id": rule_id, "enabled": False}))

    def put(rule_id):
        return server.json("PUT", "/api/v1/harness", json.dumps({"type": "detector", "id": rule_id}))

    def get(_):
        return server.json("GET", "/api/v1/harness")

    with ThreadPoolExecutor(max_workers=32) as pool:
        puts = pool.map(put, ids)
        gets = pool.map(get, range(64))
        for rule_id, answer in zip(ids, list(puts)):
            assert rule_id in answer["detectors"]
        for view in gets:
            for count, names in [("observer_count", "observers"), ("detector_count", "detectors"),
                                 ("strategy_count", "strategies")]:
                assert view[count] == len(view[names])
    detectors = server.json("GET", "/api/v1/harness")["detectors"]
    assert sorted(detectors) == sorted(DETECTORS)


def test_restart_in_one_process_restores_the_defaults(live_server):
    live = live_server(runs=2)
    live.json("PUT", "/api/v1/harness", '{"type":"observer","id":"token","enabled":false}')
    live.json("PUT", "/api/v1/harness", '{"type":"intervention","enabled":false}')
    assert live.text("GET", "/api/v1/harness") != DEFAULT_HARNESS
    live.ctrl_c()
    live.wait_for_port()
    assert live.text("GET", "/api/v1/harness") == DEFAULT_HARNESS
    assert live.stop() == 0


# ---- ingest and the live switches -------------------------------------------------

def tool_result(session_id, text):
    """A hook event whose tool output is `text`: every tool result gets a
    detection pass."""
    return {"hookName": "PostToolUse", "sessionId": session_id, "agentId": "agent-1", "agentClass": "claude-code",
            "toolName": "Bash", "payload": {"tool_name": "Bash", "tool_input": {"command": "cat .env"},
                                            "tool_response": text}}


def batch(server, *events):
    """The pipeline entries of a batch (its elements carry their signals to the
    detectors)."""
    return server.json("POST", "/api/v1/ingest/batch", json.dumps({"events": list(events)}))["pipeline"]


def detector_leaks(entry):
    """The secret-leak findings of the preset's detector itself (the session's
    own rules report leaks in other words and do not obey the switches)."""
    return [d for d in entry["detections"]
            if d["category"] == "secret_leak" and d["description"].startswith("Agent output contains")]


def watched(entry):
    return {observation["dimension"] for observation in entry["observations"]}


def test_ingest_obeys_the_switches_from_the_next_event(live_server):
    live = live_server(runs=2)
    [entry] = batch(live, tool_result("s1", "key AKIAAAAAAAAAAAAAAAA1"))
    assert detector_leaks(entry) and "latency" in watched(entry)

    live.json("PUT", "/api/v1/harness", '{"type":"detector","id":"secret_leak","enabled":false}')
    live.json("PUT", "/api/v1/harness", '{"type":"observer","id":"latency","enabled":false}')
    [entry] = batch(live, tool_result("s1", "key AKIAAAAAAAAAAAAAAAA2"))
    assert detector_leaks(entry) == [] and "latency" not in watched(entry)
    assert "reliability" in watched(entry)  # the other watchers still run
    # Names are matched byte for byte: another spelling enables nothing.
    live.json("PUT", "/api/v1/harness", '{"type":"detector","id":"Secret_Leak","enabled":true}')
    [entry] = batch(live, tool_result("s2", "key AKIAAAAAAAAAAAAAAAA3"))
    assert detector_leaks(entry) == []

    live.json("PUT", "/api/v1/harness", '{"type":"detector","id":"secret_leak","enabled":true}')
    live.json("PUT", "/api/v1/harness", '{"type":"observer","id":"latency","enabled":true}')
    [entry] = batch(live, tool_result("s3", "key AKIAAAAAAAAAAAAAAAA4"))
    assert detector_leaks(entry) and "latency" in watched(entry)

    # A restart (a second serve in this process) brings back the defaults.
    live.json("PUT", "/api/v1/harness", '{"type":"detector","id":"secret_leak","enabled":false}')
    live.ctrl_c()
    live.wait_for_port()
    assert live.text("GET", "/api/v1/harness") == DEFAULT_HARNESS
    [entry] = batch(live, tool_result("s4", "key AKIAAAAAAAAAAAAAAAA5"))
    assert detector_leaks(entry)
    assert live.stop() == 0


def test_ingest_switches_and_listings_run_together(server):
    """Ingest (store, then configuration), switches (configuration only) and the
    meta listings (store only) side by side: every request completes and no
    lock order deadlocks."""
    failures = []

    def repeat(action, times):
        try:
            for _ in range(times):
                action()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    def ingest(n=[0]):
        n[0] += 1
        event = tool_result(f"s{n[0] % 5}", "ok")
        status, _ = server.call("POST", "/api/v1/ingest/event", json.dumps(event))
        assert status == 200

    def toggle(flag=[False]):
        flag[0] = not flag[0]
        server.json("PUT", "/api/v1/harness",
                    json.dumps({"type": "detector", "id": "loop", "enabled": flag[0]}))

    def listings():
        server.json("POST", "/api/v1/meta/improve", "{}")
        server.json("GET", "/api/v1/meta/weaknesses")
        server.json("GET", "/api/v1/meta/edits")
        server.json("GET", "/api/v1/harness")

    workers = [threading.Thread(target=repeat, args=job)
               for job in ((ingest, 300), (ingest, 300), (toggle, 300), (listings, 100), (listings, 100))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)  # only a hang would take this long
    assert not any(worker.is_alive() for worker in workers)
    assert failures == []
    assert server.json("GET", "/api/v1/meta/weaknesses")["session_count"] == 5
