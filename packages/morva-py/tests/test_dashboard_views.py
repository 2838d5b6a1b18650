"""The dashboard's views in a real browser against fixed answers: a small
server in this process hands out the dashboard's files (with the headers the
real server sends) and answers the API paths the views call from fixtures,
recording every request. This pins what each view draws for a known answer,
every hostile text in every place, the request paths built from odd ids, the
report download and the switches the Settings view sends; the same views on
the real server are in test_dashboard_browser.py."""

import copy
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from built_assets import asset_dir

from browser_helpers import browser_available, click, request_bodies, content_text, csp_violations, screenshot, show, start_chromium, wait_until

CSP = ("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
HOSTILE = "<img src=x onerror=\"window.__xss=9\"> ' \" x');window.__xss=1;//"

pytestmark = pytest.mark.skipif(not browser_available(), reason="needs Debian's chromium and chromium-driver")


def analysis_answer(session_id):
    return {
        "id": session_id, "task": "Refactor " + HOSTILE, "agent_type": "claude-code", "status": "completed",
        "duration_secs": 3725, "duration_display": "1h 2m", "stop_analysis": "Stopped: " + HOSTILE,
        "model": "claude-sonnet-4-5", "model_family": "Sonnet " + HOSTILE,
        "health_score": {"overall": 0.8, "dimensions": {"latency": 0.0, "cost": 0.55}},
        "health_verdict": "Fair " + HOSTILE, "recommendations": ["Split " + HOSTILE],
        "token_analysis": {"total_tokens": 1234567, "input_tokens": 1200000, "output_tokens": 34567,
                           "cache_hit_pct": 42.4, "data_source": "hooks " + HOSTILE, "effective_cost_usd": 0.123456,
                           "gross_cost_usd": 0.2, "cache_savings_usd": 0.076544, "input_price_per_1m": 3,
                           "output_price_per_1m": 15, "tokens_per_event": 123.4, "output_to_input_ratio": 0.0288,
                           "is_estimated": True},
        "session_summary": {"total_events": 14, "user_prompts": 2, "subagents_spawned": 1, "total_detections": 3,
                            "total_interventions": 2, "total_observations": 40, "total_strategies": 2},
        "tool_summary": {"total_calls": 3, "total_errors": 1, "by_tool": [
            {"tool": "Bash " + HOSTILE, "calls": 2, "errors": 1, "error_rate_pct": 50.0, "pct_of_total": 66.7}]},
        "context_analysis": {"pressure_readings": 2, "avg_pressure_pct": 80.0, "max_pressure_pct": 90.0,
                             "status": "warning", "pressure_history": [70, 90]},
        "event_log": [
            {"seq": 1, "time": "2026-01-02T03:04:05.678Z", "type": "session_start", "icon": "🚀",
             "task": "T " + HOSTILE},
            {"seq": 2, "time": "", "type": "user_prompt", "icon": "💬", "text": "P " + HOSTILE, "text_len": 10,
             "estimated_tokens": 3},
            {"seq": 3, "time": "2026-01-02T03:04:06Z", "type": "tool_start", "tool": "Bash " + HOSTILE,
             "args_display": "A " + HOSTILE},
            {"seq": 4, "time": "2026-01-02T03:04:07Z", "type": "tool_end", "tool": "Bash", "is_error": True,
             "duration_ms": 12, "token_count": 5, "result": "R " + HOSTILE},
            {"seq": 5, "type": "subagent_fork", "child": "C " + HOSTILE, "task": "sub " + HOSTILE},
            {"seq": 6, "type": HOSTILE},
        ],
        "tool_instances": [{"tool": "Bash " + HOSTILE, "is_error": True, "duration_ms": 12, "token_count": 5,
                            "args_display": "A " + HOSTILE, "result": "R " + HOSTILE}],
        "prompt_instances": [{"index": 1, "text": "P " + HOSTILE, "estimated_input_tokens": 3,
                              "following_tool_calls": 1, "first_response_latency_ms": 40,
                              "tools_after": [{"tool": "Bash " + HOSTILE, "is_error": True, "duration_ms": 12}]}],
        "prompt_history": [{"index": 1, "estimated_tokens": 3, "text": "P " + HOSTILE}],
        "detector_report": {"total_detections": 3, "total_interventions": 2, "total_strategies": 2,
                            "by_category": [{"category": "loop " + HOSTILE, "severity": "Critical", "count": 3,
                                             "avg_confidence": 0.9, "instances": [{"description": "D " + HOSTILE}]}],
                            "interventions": [{"strategy": "nudge " + HOSTILE, "action": "act " + HOSTILE}],
                            "strategies": [{"strategy": "S " + HOSTILE, "detection": "d", "intervention": "i"}]},
        "hook_trace": [{"hook": "PreToolUse " + HOSTILE, "description": "before " + HOSTILE, "count": 12,
                        "events": [{"seq": n, "tool": {"name": HOSTILE}} for n in range(1, 13)]}],
        "detection_details": [{"category": "loop " + HOSTILE, "severity": "Critical", "confidence": 0.9,
                               "description": "D " + HOSTILE}],
        "intervention_details": [{"strategy": "nudge", "action": "act " + HOSTILE}],
    }


SESSION_IDS = ["0f3c2a9e-1111-4222-8333-444455556666", "a/b", "a?b", "100%", HOSTILE]
HARNESS = {"observers": ["token", "latency", "cost", "accuracy", "security", "reliability", "context_quality",
                         "orch", "comm", "compliance", "memory", "diversity"],
           "detectors": ["loop", "stale_context"], "dry_run": False, "preset": "claude-code"}


class FakeApi:
    """The dashboard's files and fixed answers on 127.0.0.1; `requests` holds
    (method, raw path, body text) of every API request."""

    def __init__(self):
        self.requests = []
        self.harness = copy.deepcopy(HARNESS)
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                if not content_type.startswith("application/json"):
                    self.send_header("Content-Security-Policy", CSP)
                    self.send_header("X-Content-Type-Options", "nosniff")
                self.end_headers()
                self.wfile.write(body)

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                path = self.path.split("?", 1)[0] if not self.path.startswith("/api/v1/sessions/") else self.path
                if not self.path.startswith("/api/"):
                    name = {"/app.js": "app.js", "/style.css": "style.css"}.get(self.path, "index.html")
                    types = {"app.js": "application/javascript; charset=utf-8",
                             "style.css": "text/css; charset=utf-8", "index.html": "text/html; charset=utf-8"}
                    self._send(200, (asset_dir() / name).read_bytes(), types[name])
                    return
                fake.requests.append((self.command, self.path, body))
                answer = fake.answer(self.command, path, body)
                self._send(200, json.dumps(answer).encode(), "application/json")

            do_GET = do_POST = do_PUT = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def answer(self, method, path, body):
        if path == "/api/v1/sessions":
            return {"sessions": [{"id": i, "task": "task " + HOSTILE, "agent_type": "claude-code",
                                  "status": "completed"} for i in SESSION_IDS], "total": len(SESSION_IDS)}
        if path.startswith("/api/v1/sessions/") and path.endswith("/analysis"):
            session_id = urllib.parse.unquote(path[len("/api/v1/sessions/"):-len("/analysis")])
            if session_id not in SESSION_IDS:
                return {"error": "session not found", "id": session_id}
            return analysis_answer(session_id)
        if path == "/api/v1/ingest/status":
            return {"totalSessions": 5, "activeSessions": 1, "totalObservations": 40, "totalDetections": 3,
                    "totalInterventions": 2, "totalEventsInRing": 70, "message": "Ingest " + HOSTILE}
        if path == "/api/v1/meta/weaknesses":
            return {"weaknesses": [{"pattern": "tool_errors", "agent_type": "claude-code", "detail": "W " + HOSTILE},
                                   {"pattern": "tool_errors", "detail": "W2"},
                                   {"pattern": HOSTILE, "agent_type": HOSTILE, "detail": "W3"}]}
        if path == "/api/v1/meta/edits":
            return {"edits": [{"id": "e1e1e1e1-0000-4000-8000-000000000000", "rule": "R " + HOSTILE,
                               "change": "C " + HOSTILE}]}
        if path == "/api/v1/meta/improve":
            return {"message": "Analyzed 5 sessions"}
        if path == "/api/v1/harness" and method == "PUT":
            return {"updated": True}
        if path == "/api/v1/harness":
            return self.harness
        return {"ok": True}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def fake_api():
    api = FakeApi()
    yield api
    api.stop()


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    downloads = tmp_path_factory.mktemp("downloads")
    browser = start_chromium(tmp_path_factory.mktemp("profile"), downloads)
    browser.downloads = downloads
    yield browser
    browser.quit()


def load(driver, fake_api):
    fake_api.requests.clear()
    driver.get(fake_api.base + "/")
    wait_until(lambda: "Live Monitoring" in content_text(driver), message="the dashboard")


def assert_nothing_ran(driver):
    assert driver.execute_script("return window.__xss") is None
    for tag in ("img", "svg", "script", "iframe"):
        assert driver.find_elements("css selector", f"#content {tag}") == [], tag
    assert csp_violations(driver) == []


def open_analysis(driver, index):
    show(driver, "sessions")
    links = wait_until(lambda: driver.find_elements("css selector", "#content a[data-action='analysis']"),
                       message="the Analysis links")
    links[index].click()


def test_every_tab_shows_hostile_texts_as_written(driver, fake_api):
    load(driver, fake_api)
    open_analysis(driver, 0)
    wait_until(lambda: "Health Score" in content_text(driver), message="the Overview")
    assert fake_api.requests[-1][:2] == ("GET", f"/api/v1/sessions/{SESSION_IDS[0]}/analysis")
    assert driver.find_element("css selector", "#nav-tabs a.active").get_attribute("data-page") == "sessions"
    overview = content_text(driver)
    assert "Refactor " + HOSTILE[:71] in overview
    assert "80%" in overview and "$0.1235" in overview and "Cost (est.)" in overview
    assert "Tokens (in:1,200,000 / out:34,567)" in overview and "1,234,567" in overview
    assert "latency\n0%" in overview and "compliance\n100%" in overview
    assert "History: [70%, 90%]" in overview
    screenshot(driver, "analysis-overview")
    for tab, marker in (("timeline", "6 events captured — every agent action in sequence"),
                        ("toolsprompts", "1 tool calls · 1 prompts"),
                        ("detections", "3 detections · 2 interventions · 2 strategies"),
                        ("hooks", "1 hook types detected · 2 context readings")):
        driver.find_element("css selector", f"button[data-tab='{tab}']").click()
        wait_until(lambda: marker in content_text(driver), message=tab)
        text = content_text(driver)
        assert HOSTILE.split(" ")[0] in text, tab
        screenshot(driver, f"analysis-{tab}")
        if tab == "timeline":
            assert "03:04:05" in text and "--:--:--" in text
        if tab == "hooks":
            assert "... and 2 more" in text
            assert text.count('{"name":') == 10
    assert_nothing_ran(driver)
    # One request for the whole view: the tabs draw from the stored answer.
    assert [r for r in fake_api.requests if r[1].endswith("/analysis")] == [
        ("GET", f"/api/v1/sessions/{SESSION_IDS[0]}/analysis", "")]
    driver.find_element("css selector", "button[data-page='sessions']").click()
    wait_until(lambda: "O/D/I = Observations" in content_text(driver), message="← Back")


@pytest.mark.parametrize("index, path", [
    (1, "/api/v1/sessions/a%2Fb/analysis"),
    (2, "/api/v1/sessions/a%3Fb/analysis"),
    (3, "/api/v1/sessions/100%25/analysis"),
])
def test_ids_travel_whole_in_the_request_path(driver, fake_api, index, path):
    load(driver, fake_api)
    open_analysis(driver, index)
    wait_until(lambda: "Health Score" in content_text(driver), message="the Overview")
    assert [r[1] for r in fake_api.requests if r[1].endswith("/analysis")] == [path]


@pytest.mark.parametrize("session_id", ["..", ".", "unknown-id"])
def test_ids_naming_no_session_give_the_error_card(driver, fake_api, session_id):
    load(driver, fake_api)
    driver.execute_script("showAnalysis(arguments[0])", session_id)
    wait_until(lambda: "session not found" in content_text(driver), message="the Error card")
    assert content_text(driver).startswith("Error")
    assert not driver.find_elements("css selector", "button[data-tab]")
    if session_id in (".", ".."):
        assert not [r for r in fake_api.requests if r[1].endswith("/analysis")]


def test_the_report_download_saves_the_builders_text(driver, fake_api):
    load(driver, fake_api)
    open_analysis(driver, 0)
    wait_until(lambda: "Health Score" in content_text(driver), message="the Overview")
    driver.find_element("css selector", "button[data-action='report']").click()
    saved = driver.downloads / "morva-report-0f3c2a9e.md"
    wait_until(lambda: saved.exists() and saved.stat().st_size > 0, message="the download")
    expected = driver.execute_script("return buildReport(arguments[0])", analysis_answer(SESSION_IDS[0]))
    assert saved.read_bytes() == expected.encode()
    assert saved.read_text().startswith("# Morva Harness Report\n\n**Session:** Refactor <img")
    assert not saved.read_text().endswith("\n")
    assert driver.find_elements("css selector", "body > a") == [], "the temporary link is gone"


def test_audit_list_detail_and_analytics(driver, fake_api):
    load(driver, fake_api)
    show(driver, "audit")
    links = wait_until(lambda: driver.find_elements("css selector", "#content a[data-action='audit-detail']"),
                       message="View Trail")
    assert driver.find_elements("css selector", "#content tbody tr")[0].find_elements("tag name", "td")[1].text == \
        ("task " + HOSTILE)[:40].strip()
    screenshot(driver, "audit")
    links[0].click()
    wait_until(lambda: "Event Summary" in content_text(driver), message="the audit detail")
    text = content_text(driver)
    assert f"Audit: {SESSION_IDS[0][:12]}" in text
    for pair in ("Total Events 14 User Prompts 2", "Tool Calls 3 Tool Errors 1", "Subagents 1 Interventions 2",
                 "Detections 3 Observations 40", "Tokens 1,234,567 Est. Cost $0.12346"):
        assert pair in text, pair
    assert "1h 2m" in text
    assert driver.find_element("css selector", "#nav-tabs a.active").get_attribute("data-page") == "audit"
    screenshot(driver, "audit-detail")
    driver.find_element("css selector", "button[data-action='analysis']").click()
    wait_until(lambda: "Health Score" in content_text(driver), message="Full Analysis")

    show(driver, "analytics")
    wait_until(lambda: "Events Ingested" in content_text(driver), message="Analytics")
    values = [e.text for e in driver.find_elements("css selector", "#content .stat-value")]
    assert values == ["5", "1", "40", "3", "2", "70"]
    assert "Ingest " + HOSTILE in content_text(driver)
    assert "12 observers · 16 detectors · 14 strategies running on every event" in content_text(driver)
    screenshot(driver, "analytics")
    assert_nothing_ran(driver)


def test_meta_improvement_accept_and_reject(driver, fake_api):
    load(driver, fake_api)
    show(driver, "meta")
    wait_until(lambda: "Proposed Rule Changes" in content_text(driver), message="Meta")
    text = content_text(driver)
    assert text.count("Frequency: 2 | Agent: ") == 2 and "Frequency: 1 | Agent: " + HOSTILE in text
    assert [r[1] for r in fake_api.requests if "/meta/" in r[1]] == ["/api/v1/meta/weaknesses", "/api/v1/meta/edits"]
    screenshot(driver, "meta")
    fake_api.requests.clear()
    driver.find_element("css selector", "button[data-action='improve']").click()
    alert = wait_until(lambda: _alert(driver), message="the alert")
    assert alert.text == "Improvement cycle started: Analyzed 5 sessions"
    alert.accept()
    wait_until(lambda: any(r[1] == "/api/v1/meta/edits" for r in fake_api.requests), message="the redraw")
    assert fake_api.requests[0] == ("POST", "/api/v1/meta/improve", "{}")
    for action, decision in (("accept-edit", "accept"), ("reject-edit", "reject")):
        wait_until(lambda: driver.find_elements("css selector", f"button[data-action='{action}']"), message=action)
        fake_api.requests.clear()
        driver.find_element("css selector", f"button[data-action='{action}']").click()
        wait_until(lambda: any(r[1] == "/api/v1/meta/edits" for r in fake_api.requests), message="the redraw")
        assert fake_api.requests[0] == ("POST", f"/api/v1/meta/edits/e1e1e1e1-0000-4000-8000-000000000000/{decision}",
                                        "{}")
    assert_nothing_ran(driver)


def _alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        return driver.switch_to.alert
    except NoAlertPresentException:
        return None


def puts(fake_api):
    return [json.loads(body) for method, path, body in fake_api.requests if method == "PUT"]


def test_settings_switches(driver, fake_api):
    fake_api.harness = copy.deepcopy(HARNESS)
    load(driver, fake_api)
    show(driver, "settings")
    wait_until(lambda: "Server Info" in content_text(driver), message="Settings")
    text = content_text(driver)
    assert "🔍 Observers (12)" in text and "⚠ Detectors (16)" in text and "🔧 Strategies (14)" in text
    boxes = driver.find_elements("css selector", "input[data-switch='detector']")
    assert [b.get_attribute("data-id") for b in boxes if b.is_selected()] == ["loop", "stale_context"]
    assert all(b.is_selected() for b in driver.find_elements("css selector", "input[data-switch='strategy']")), \
        "no list: every box checked"
    screenshot(driver, "settings")

    fake_api.requests.clear()
    click(driver, driver.find_element("css selector", "input[data-switch='detector'][data-id='loop']"))
    wait_until(lambda: puts(fake_api), message="the switch")
    assert [body for method, path, body in fake_api.requests if method == "PUT"] == [
        '{"type":"detector","id":"loop","enabled":false}']

    fake_api.requests.clear()
    request_bodies(driver)
    click(driver, driver.find_element("css selector",
                                      "button[data-action='check-all'][data-type='observer'][data-state='off']"))
    wait_until(lambda: len(puts(fake_api)) == 12, message="12 switches")
    # Sent without waiting for answers, so they may arrive in any order; the
    # page sent them in catalogue order.
    sent = [json.loads(body) for method, path, body in request_bodies(driver) if method == "PUT"]
    assert sent == [{"type": "observer", "id": name, "enabled": False} for name in HARNESS["observers"]]
    assert sorted(map(json.dumps, puts(fake_api))) == sorted(map(json.dumps, sent))
    assert not any(b.is_selected() for b in driver.find_elements("css selector", "input[data-switch='observer']"))

    # A click on an entry's name changes its box through the label: one switch.
    fake_api.requests.clear()
    label = driver.find_element("css selector", "input[data-switch='observer'][data-id='cost']") \
        .find_element("xpath", "./following-sibling::span")
    click(driver, label)
    wait_until(lambda: puts(fake_api), message="the switch from the label")
    assert puts(fake_api) == [{"type": "observer", "id": "cost", "enabled": True}]

    fake_api.requests.clear()
    click(driver, driver.find_element("css selector", "input[data-switch='intervention']"))
    wait_until(lambda: puts(fake_api), message="the intervention switch")
    assert puts(fake_api) == [{"type": "intervention", "id": "enabled", "enabled": False}]
    logs = [entry["message"] for entry in driver.get_log("browser")]
    assert any("Settings updated:" in message for message in logs), logs


def test_a_report_of_a_missing_session_saves_nothing(driver, fake_api):
    load(driver, fake_api)
    for old in driver.downloads.iterdir():
        old.unlink()
    driver.execute_script("generateReport(arguments[0])", "unknown-id")
    wait_until(lambda: any(r[1] == "/api/v1/sessions/unknown-id/analysis" for r in fake_api.requests),
               message="the report request")
    # A download asked for afterwards shows when the first one would have landed.
    driver.execute_script("generateReport(arguments[0])", "100%")
    saved = driver.downloads / "morva-report-100%.md"
    wait_until(lambda: saved.exists() and saved.stat().st_size > 0, message="the marker download")
    assert sorted(p.name for p in driver.downloads.iterdir()) == ["morva-report-100%.md"]
