"""The dashboard in a real browser: Debian's chromium, headless, driven by
selenium through Debian's chromedriver (paths given, nothing downloaded),
against servers the tests start on fresh home folders.

Requests are read from Chrome's performance log. Tests that need sessions
seed them through the ingest route and skip while the build has no such route
(or no session list); the rest run on any build with the dashboard."""

import json
import re
import time
import urllib.error
import urllib.request

import pytest

from live_routes import route_present
from browser_helpers import (XSS, browser_available, click, content_text, csp_violations, grid_columns,
                             request_bodies, requests_sent, screenshot, show, start_chromium, wait_until, window_of)

pytestmark = pytest.mark.skipif(not browser_available(),
                                reason="needs Debian's chromium and chromium-driver (scripts/install-deps.sh)")


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    driver = start_chromium(tmp_path_factory.mktemp("chromium-profile"))
    yield driver
    driver.quit()


def open_dashboard(driver, server, path="/"):
    driver.get(server.base + path)
    wait_until(lambda: driver.execute_script("return document.readyState") == "complete", message="page load")


# ---- the server's side ----------------------------------------------------------------

def answer(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, None


def needs_routes(server, *routes):
    for method, path in routes:
        if not route_present(server.base, method, path):
            pytest.skip(f"{method} {path} is not in this build yet")


LIST = ("GET", "/api/v1/sessions")
STATUS = ("GET", "/api/v1/ingest/status")
INGEST = ("POST", "/api/v1/ingest/event")


def ingest(server, session_id, hook, agent="claude-code", tool="", **payload):
    flags = {"SessionStart": {"startsSession": True}, "Stop": {"stopsSession": True},
             "SessionEnd": {"stopsSession": True}}.get(hook, {})
    envelope = {"agentClass": agent, "sessionId": session_id, "agentId": "root", "hookName": hook, "toolName": tool,
                "payload": {"hook_event_name": hook, "session_id": session_id, **payload}, "cwd": "/work",
                "timestamp": 0, "flags": flags}
    status, body = answer(server.base, "POST", "/api/v1/ingest/event", envelope)
    assert status == 200, (hook, body)
    return body


# A task without a blank: its table cell cannot wrap, so it sets the width of
# the Sessions and Audit tables.
UNBROKEN_TASK = "Refactor_the_session_store_lock_handling_in_ingest"


def seed(server):
    ingest(server, "cc-session-0001", "SessionStart", prompt="Fix the parser", model="claude-sonnet-4-5-20250929")
    ingest(server, "unbroken-task", "SessionStart", prompt=UNBROKEN_TASK, model="claude-sonnet-4-5-20250929")
    ingest(server, "cc-session-0001", "UserPromptSubmit", prompt="Fix the parser in src/parse.c")
    ingest(server, "cc-session-0001", "PreToolUse", tool="Bash", tool_name="Bash", tool_input={"command": "make"})
    ingest(server, "cc-session-0001", "PostToolUse", tool="Bash", tool_name="Bash", tool_response="ok")
    ingest(server, "cc-session-0001", "PreToolUse", tool="Read", tool_name="Read", tool_input={"file_path": "x"})
    ingest(server, "cc-session-0001", "PostToolUseFailure", tool="Read", tool_name="Read", error="no such file")
    ingest(server, "cc-session-0001", "PreCompact", context_ratio=0.9)
    ingest(server, "cursor-session-1", "SessionStart", agent="cursor", prompt="Refactor")
    ingest(server, "failing-session", "SessionStart", prompt="Deploy")
    ingest(server, "failing-session", "StopFailure", error="rate limited")
    for n, text in enumerate(XSS):
        ingest(server, text, "SessionStart", prompt=text, model=text)
        ingest(server, text, "PreToolUse", tool=text, tool_name=text, tool_input={"command": text})
        ingest(server, f"xss-{n}", "SessionStart", prompt=text, model=text)


@pytest.fixture(scope="module")
def empty_server(module_server):
    return module_server


def leave_cancelled_session(home):
    folder = home / ".morva" / "sessions"
    folder.mkdir(parents=True)
    document = {"id": "cancelled-session", "task": "Given up", "agent_type": "claude-code", "status": "cancelled"}
    (folder / "cancelled-session.json").write_text(json.dumps(document))


@pytest.fixture(scope="module")
def ingested_server(start_module_server):
    """One server for the file's seeded tests, its sessions made through the
    ingest route (and one cancelled session from a file)."""
    server = start_module_server(leave_cancelled_session)
    needs_routes(server, STATUS, INGEST)
    seed(server)
    return server


@pytest.fixture
def seeded_server(ingested_server):
    """The seeded server, for tests that read the session list."""
    needs_routes(ingested_server, LIST)
    return ingested_server


# ---- an empty store ----------------------------------------------------------------------

def test_monitor_and_sessions_on_an_empty_store(browser, empty_server):
    needs_routes(empty_server, LIST, STATUS)
    open_dashboard(browser, empty_server)
    wait_until(lambda: "total sessions" in content_text(browser), message="the presence line")
    wait_until(lambda: "Sessions" in browser.find_element("id", "quick-stats").text, message="quick stats")
    text = content_text(browser)
    assert text.count("○") == 3 and "●" not in text
    for label in ("Claude Code", "Cursor", "Antigravity"):
        assert f"{label} (not detected)" in text
    assert "0 total sessions · 0 active · " in text
    assert "View all sessions →" not in text
    stats = [element.text for element in browser.find_elements("css selector", "#quick-stats .stat-value")]
    assert stats == ["0"] * 6
    assert browser.find_element("css selector", "#nav-tabs a.active").get_attribute("data-page") == "run"
    screenshot(browser, "monitor-empty")

    show(browser, "sessions")
    wait_until(lambda: browser.find_elements("css selector", "#content table td[colspan='9']"),
               message="the empty row")
    assert browser.find_element("css selector", "#content table td[colspan='9']").text == (
        "No sessions yet — sessions appear automatically when you use Claude Code or other agents")
    assert browser.find_element("css selector", "#nav-tabs a.active").get_attribute("data-page") == "sessions"
    screenshot(browser, "sessions-empty")
    assert csp_violations(browser) == []


def test_any_page_address_shows_the_styled_dashboard(browser, empty_server):
    open_dashboard(browser, empty_server, "/a/b/c")
    wait_until(lambda: "Live Monitoring" in content_text(browser), message="the Monitor")
    background = browser.execute_script("return getComputedStyle(document.body).backgroundColor")
    assert background == "rgb(26, 27, 46)"
    assert browser.title == "Morva — Agent Harness"
    assert [a.text for a in browser.find_elements("css selector", "#nav-tabs a")] == [
        "Monitor", "Sessions", "Audit", "Analytics", "Meta", "Settings"]
    screenshot(browser, "deep-path")


def polls_until(driver, count, message):
    """Times of the session-list requests the page sends from now until there
    are `count` of them. A timer may fire late on a loaded machine, never
    early, so the test waits for polls rather than watching a fixed span."""
    polls = []

    def enough():
        polls.extend(t for t, _, path in requests_sent(driver) if path == "/api/v1/sessions")
        return len(polls) >= count

    wait_until(enough, timeout=30, message=message)
    return polls


# Apart by one poll period: not early, and late by no more than a loaded
# machine makes a timer.
def one_period_apart(earlier, later):
    return 4.5 < later - earlier < 9


def test_the_monitor_polls_once_every_five_seconds_and_only_while_shown(browser, empty_server):
    requests_sent(browser)  # drop what earlier tests left
    open_dashboard(browser, empty_server)
    # One at load time, then one every 5 s.
    polls = polls_until(browser, 3, "three polls")
    assert all(one_period_apart(a, b) for a, b in zip(polls, polls[1:3])), polls

    # Away from the Monitor nothing polls; only a span can show that.
    show(browser, "analytics")
    requests_sent(browser)
    time.sleep(5.5)
    assert [p for _, _, p in requests_sent(browser) if p == "/api/v1/sessions"] == []

    for _ in range(5):
        show(browser, "run")
        show(browser, "analytics")
    show(browser, "run")
    # Six showings of the Monitor each send one request at once; after the
    # last, one poll goes on. Were a timer left from an earlier showing, two
    # polls would come together after 5 s.
    polls = polls_until(browser, 8, "six showings and two polls")
    assert polls[5] - polls[0] < 4.5, polls
    assert one_period_apart(polls[5], polls[6]) and one_period_apart(polls[6], polls[7]), polls


# ---- a seeded store ----------------------------------------------------------------------

GREEN, YELLOW, RED = "rgb(74, 222, 128)", "rgb(251, 191, 36)", "rgb(248, 113, 113)"


def opaque_rgb(colour):
    """The driver writes an opaque colour as rgba(r, g, b, 1); the same colour as rgb(r, g, b)."""
    if colour.startswith("rgba(") and colour.endswith(", 1)"):
        return "rgb(" + colour[len("rgba("):-len(", 1)")] + ")"
    return colour


def listed_sessions(server):
    status, body = answer(server.base, "GET", "/api/v1/sessions")
    assert status == 200
    return body["sessions"]


def test_monitor_counts_and_quick_stats_equal_the_routes(browser, seeded_server):
    sessions = listed_sessions(seeded_server)
    open_dashboard(browser, seeded_server)
    wait_until(lambda: "total sessions" in content_text(browser), message="the presence line")
    wait_until(lambda: browser.find_elements("css selector", "#quick-stats .stat-value"), message="quick stats")
    text = content_text(browser)
    for kind, label in (("claude-code", "Claude Code"), ("cursor", "Cursor"), ("antigravity", "Antigravity")):
        count = sum(1 for s in sessions if s.get("agent_type") == kind)
        assert (f"{label} ({count})" if count else f"{label} (not detected)") in text, label
    assert sum(1 for s in sessions if s.get("agent_type") == "claude-code") > 0
    assert sum(1 for s in sessions if s.get("agent_type") == "cursor") == 1
    active = sum(1 for s in sessions if s.get("status") == "running")
    assert f"{len(sessions)} total sessions · {active} active · " in text
    assert ("View all sessions →" in text) == (active > 0)
    _, status = answer(seeded_server.base, "GET", "/api/v1/ingest/status")
    keys = ["totalSessions", "activeSessions", "totalObservations", "totalDetections", "totalInterventions",
            "totalEventsInRing"]
    stats = [element.text for element in browser.find_elements("css selector", "#quick-stats .stat-value")]
    assert stats == [str(status[key]) for key in keys]
    screenshot(browser, "monitor")
    assert browser.execute_script("return window.__xss") is None


def expected_tokens(total):
    if not total:
        return "-"
    return str(total) if total < 1000 else f"{total / 1000:.1f}k"


def test_each_sessions_row_matches_the_list_answer(browser, seeded_server):
    sessions = listed_sessions(seeded_server)
    assert any(s["status"] == "cancelled" for s in sessions)
    assert any(s["status"] == "failed" for s in sessions)
    open_dashboard(browser, seeded_server)
    show(browser, "sessions")
    rows = wait_until(lambda: browser.find_elements("css selector", "#content tbody tr"), message="rows")
    assert len(rows) == len(sessions)
    for row, session in zip(rows, sessions):
        cells = row.find_elements("tag name", "td")
        assert len(cells) == 9
        assert cells[0].text == session["id"][:12].strip(), session["id"]
        assert cells[1].text == (session.get("task") or "")[:30].strip(), session["id"]
        assert cells[2].text == session.get("agent_type", ""), session["id"]
        badge = cells[3].find_element("css selector", ".badge")
        assert badge.get_attribute("class") == f"badge badge-{session['status']}"
        overall = (session.get("health_score") or {}).get("overall")
        if overall is None:
            assert cells[4].text == "-"
        else:
            assert cells[4].text == f"{round(overall * 100)}%"
            colour = opaque_rgb(cells[4].find_element("tag name", "b").value_of_css_property("color"))
            expected = GREEN if overall > 0.8 else YELLOW if overall > 0.5 else RED
            assert colour == opaque_rgb(expected), session["id"]
        assert cells[5].text == expected_tokens(session.get("total_tokens") or 0)
        assert cells[6].text == ((session.get("model") or "")[:15].strip() or "?"), session["id"]
        pipeline = session.get("pipeline") or {}
        assert cells[7].text == "/".join(str(pipeline.get(k, 0)) for k in
                                         ("observation_count", "detection_count", "intervention_count"))
        assert cells[8].text == "Analysis"
        if session["status"] == "cancelled":
            background = badge.value_of_css_property("background-color")
            assert background in ("rgba(0, 0, 0, 0)", "transparent"), "a cancelled badge has no colour"
    screenshot(browser, "sessions")


def test_hostile_texts_show_as_written_and_never_run(browser, seeded_server):
    sessions = {s["id"]: s for s in listed_sessions(seeded_server)}
    open_dashboard(browser, seeded_server)
    wait_until(lambda: "total sessions" in content_text(browser), message="the presence line")
    show(browser, "sessions")
    rows = wait_until(lambda: browser.find_elements("css selector", "#content tbody tr"), message="rows")
    shown = {row.find_elements("tag name", "td")[0].text: row for row in rows}
    for text in XSS:
        assert text in sessions, text
        row = shown.get(text[:12].strip())
        assert row is not None, text
        cells = row.find_elements("tag name", "td")
        assert cells[1].text == (sessions[text].get("task") or "")[:30].strip(), text
        assert cells[6].text == text[:15].strip(), text
    assert browser.execute_script("return window.__xss") is None
    for tag in ("img", "svg", "script"):
        assert browser.find_elements("css selector", f"#content {tag}") == [], tag
    assert csp_violations(browser) == []


# ---- the views on the real routes ---------------------------------------------------------

ANALYSIS = ("GET", "/api/v1/sessions/cc-session-0001/analysis")
HARNESS_ROUTE = ("GET", "/api/v1/harness")
WEAKNESSES = ("GET", "/api/v1/meta/weaknesses")


def test_analysis_tabs_equal_a_direct_get(browser, ingested_server):
    needs_routes(ingested_server, ANALYSIS)
    _, data = answer(ingested_server.base, "GET", "/api/v1/sessions/cc-session-0001/analysis")
    open_dashboard(browser, ingested_server)
    browser.execute_script("showAnalysis(arguments[0])", "cc-session-0001")
    wait_until(lambda: "Health Score" in content_text(browser), message="the Overview")
    assert (data.get("task") or "Untitled")[:80] in content_text(browser)
    headers = {
        "timeline": f"{len(data['event_log'])} events captured — every agent action in sequence",
        "toolsprompts": f"{len(data['tool_instances'])} tool calls · {len(data['prompt_instances'])} prompts",
        "detections": (f"{data['detector_report']['total_detections']} detections · "
                       f"{data['detector_report']['total_interventions']} interventions · "
                       f"{data['detector_report']['total_strategies']} strategies"),
        "hooks": (f"{len(data['hook_trace'])} hook types detected · "
                  f"{data['context_analysis']['pressure_readings']} context readings"),
    }
    for tab, header in headers.items():
        browser.find_element("css selector", f"button[data-tab='{tab}']").click()
        wait_until(lambda: header in content_text(browser), message=tab)
        screenshot(browser, f"real-analysis-{tab}")
    assert browser.execute_script("return window.__xss") is None
    assert csp_violations(browser) == []


@pytest.mark.parametrize("session_id", ["unknown-session", "..", "a/b", "a?b", "100%"])
def test_unknown_and_odd_ids_give_the_error_card(browser, ingested_server, session_id):
    needs_routes(ingested_server, ANALYSIS)
    open_dashboard(browser, ingested_server)
    browser.execute_script("showAnalysis(arguments[0])", session_id)
    wait_until(lambda: content_text(browser).startswith("Error"), message="the Error card")
    assert "session not found" in content_text(browser)


def test_analytics_equals_the_status_route(browser, ingested_server):
    _, status = answer(ingested_server.base, "GET", "/api/v1/ingest/status")
    open_dashboard(browser, ingested_server)
    show(browser, "analytics")
    wait_until(lambda: "Events Ingested" in content_text(browser), message="Analytics")
    values = [e.text for e in browser.find_elements("css selector", "#content .stat-value")]
    assert values == [str(status[k]) for k in ("totalSessions", "activeSessions", "totalObservations",
                                                "totalDetections", "totalInterventions", "totalEventsInRing")]
    assert status.get("message", "") in content_text(browser)


def test_settings_switch_changes_the_harness(browser, ingested_server):
    needs_routes(ingested_server, HARNESS_ROUTE)
    open_dashboard(browser, ingested_server)
    show(browser, "settings")
    box = wait_until(lambda: browser.find_elements("css selector", "input[data-switch='detector'][data-id='loop']"),
                     message="Settings")[0]
    requests_sent(browser)
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
    box.click()
    wait_until(lambda: "loop" not in answer(ingested_server.base, "GET", "/api/v1/harness")[1]["detectors"],
               message="the switch")
    assert len(answer(ingested_server.base, "GET", "/api/v1/harness")[1]["detectors"]) == 15
    box = browser.find_element("css selector", "input[data-switch='intervention']")
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
    box.click()
    wait_until(lambda: answer(ingested_server.base, "GET", "/api/v1/harness")[1]["dry_run"] is True,
               message="dry run")
    show(browser, "run")
    show(browser, "settings")
    box = wait_until(lambda: browser.find_elements("css selector", "input[data-switch='intervention']"),
                     message="Settings again")[0]
    assert not box.is_selected()


def test_audit_detail_equals_the_analysis(browser, seeded_server):
    needs_routes(seeded_server, ANALYSIS)
    sessions = listed_sessions(seeded_server)
    open_dashboard(browser, seeded_server)
    show(browser, "audit")
    links = wait_until(lambda: browser.find_elements("css selector", "#content a[data-action='audit-detail']"),
                       message="View Trail")
    assert len(links) == len(sessions)
    target = next(i for i, s in enumerate(sessions) if s["id"] == "cc-session-0001")
    click(browser, links[target])
    wait_until(lambda: "Event Summary" in content_text(browser), message="the audit detail")
    _, data = answer(seeded_server.base, "GET", "/api/v1/sessions/cc-session-0001/analysis")
    text = content_text(browser)
    assert "Audit: cc-session-0" in text
    tools = data["tool_summary"]
    summary = data["session_summary"]
    assert f"Tool Calls {tools['total_calls']} Tool Errors {tools['total_errors']}" in text
    assert f"Total Events {summary['total_events']} User Prompts {summary['user_prompts']}" in text
    assert browser.find_element("css selector", "#nav-tabs a.active").get_attribute("data-page") == "audit"
    click(browser, browser.find_element("css selector", "button[data-action='analysis']"))
    wait_until(lambda: "Health Score" in content_text(browser), message="Full Analysis")


def test_report_download_equals_the_builders_text(tmp_path_factory, ingested_server):
    needs_routes(ingested_server, ANALYSIS)
    downloads = tmp_path_factory.mktemp("downloads")
    driver = start_chromium(tmp_path_factory.mktemp("profile"), downloads)
    try:
        open_dashboard(driver, ingested_server)
        driver.execute_script("showAnalysis(arguments[0])", "failing-session")
        wait_until(lambda: "Health Score" in content_text(driver), message="the Overview")
        click(driver, driver.find_element("css selector", "button[data-action='report']"))
        saved = downloads / "morva-report-failing-.md"
        wait_until(lambda: saved.exists() and saved.stat().st_size > 0, message="the download")
        _, data = answer(ingested_server.base, "GET", "/api/v1/sessions/failing-session/analysis")
        assert saved.read_bytes() == driver.execute_script("return buildReport(arguments[0])", data).encode()
        assert saved.read_text().startswith("# Morva Harness Report\n")
    finally:
        driver.quit()


def test_meta_improvement_and_accept_on_the_real_routes(browser, ingested_server):
    needs_routes(ingested_server, WEAKNESSES, ("POST", "/api/v1/meta/improve"))
    open_dashboard(browser, ingested_server)
    show(browser, "meta")
    wait_until(lambda: "Proposed Rule Changes" in content_text(browser), message="Meta")
    click(browser, browser.find_element("css selector", "button[data-action='improve']"))
    alert = wait_until(lambda: _alert(browser), message="the alert")
    assert alert.text.startswith("Improvement cycle started: ")
    alert.accept()
    wait_until(lambda: "Proposed Rule Changes" in content_text(browser), message="Meta again")
    buttons = browser.find_elements("css selector", "button[data-action='accept-edit']")
    if not buttons:
        pytest.skip("the seeded sessions give no rule edit")
    before = {b.get_attribute("data-id") for b in buttons}
    request_bodies(browser)
    click(browser, buttons[0])
    wait_until(lambda: browser.find_elements("css selector", "button[data-action='accept-edit']") and
               {b.get_attribute("data-id") for b in
                browser.find_elements("css selector", "button[data-action='accept-edit']")} != before,
               message="the redraw with new ids")
    posts = [(path, body) for method, path, body in request_bodies(browser) if method == "POST"]
    assert len(posts) == 1
    path, body = posts[0]
    assert re.fullmatch(r"/api/v1/meta/edits/[0-9a-f-]{36}/accept", path), path
    assert body == "{}"


def _alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        return driver.switch_to.alert
    except NoAlertPresentException:
        return None


# ---- layout ------------------------------------------------------------------------------

def show_settings(driver, server):
    open_dashboard(driver, server)
    show(driver, "settings")
    wait_until(lambda: "Server Info" in content_text(driver), message="Settings")


CATALOGUE_CARDS = "#content > .card:has(button[data-action='check-all'])"


def test_settings_catalogues_side_by_side_within_one_and_a_half_screens(browser, ingested_server):
    needs_routes(ingested_server, HARNESS_ROUTE)
    with window_of(browser, 1400, 900):
        show_settings(browser, ingested_server)
        height = browser.execute_script("return document.documentElement.scrollHeight")
        assert height <= 1.5 * 900, f"the Settings page is {height} px tall"
        cards = browser.find_elements("css selector", CATALOGUE_CARDS)
        assert [c.text.split("\n")[0] for c in cards] == ["🔍 Observers (12)", "⚠ Detectors (16)",
                                                          "🔧 Strategies (14)"]
        assert len({c.location["y"] for c in cards}) == 1, "one row"
        assert cards[0].location["x"] < cards[1].location["x"] < cards[2].location["x"]
        screenshot(browser, "settings-1400x900")


# Below 1024 pixels the narrow layout: the quick stats in two columns, the
# connection kinds and the Settings catalogues in one.
@pytest.mark.parametrize("width, stats, kinds, catalogues", [(1024, 4, 3, 3), (1023, 2, 1, 1)])
def test_the_narrow_layout_starts_below_1024_pixels(browser, ingested_server, width, stats, kinds, catalogues):
    needs_routes(ingested_server, HARNESS_ROUTE, STATUS)
    with window_of(browser, width, 900):
        open_dashboard(browser, ingested_server)
        wait_until(lambda: browser.find_elements("css selector", "#quick-stats .stats-grid"), message="quick stats")
        assert browser.execute_script("return innerWidth") == width
        assert grid_columns(browser, "#quick-stats .stats-grid") == stats
        assert grid_columns(browser, "#connection .grid-3") == kinds
        show(browser, "settings")
        wait_until(lambda: "Server Info" in content_text(browser), message="Settings")
        assert grid_columns(browser, "#content") == catalogues
        lefts = {c.location["x"] for c in browser.find_elements("css selector", CATALOGUE_CARDS)}
        assert len(lefts) == catalogues


# For every table on the page: its width, the inner width of its card, the
# card's right edge, and how far the card scrolls sideways when asked to.
TABLES_IN_CARDS = """
const out = [];
for (const table of document.querySelectorAll('#content table')) {
  const card = table.closest('.card');
  card.scrollLeft = card.scrollWidth;
  out.push({table: table.getBoundingClientRect().width, inner: card.clientWidth,
            right: card.getBoundingClientRect().right, scrolled: card.scrollLeft});
  card.scrollLeft = 0;
}
return {page: document.documentElement.scrollWidth, window: document.documentElement.clientWidth, tables: out};
"""


def test_no_table_widens_the_page_at_800_pixels(browser, seeded_server):
    """A table too wide for its card scrolls inside the card; the page keeps
    the window's width."""
    needs_routes(seeded_server, ANALYSIS, WEAKNESSES)
    views = [
        ("sessions", lambda: show(browser, "sessions"), "#content tbody tr"),
        ("audit", lambda: show(browser, "audit"), "#content a[data-action='audit-detail']"),
        ("audit-detail", lambda: browser.execute_script("showAuditDetail(arguments[0])", "unbroken-task"),
         "#content table.mb"),
        ("analysis", lambda: browser.execute_script("showAnalysis(arguments[0])", "cc-session-0001"),
         "#content table"),
        ("meta", lambda: show(browser, "meta"), "#content table"),
    ]
    with window_of(browser, 800, 900):
        open_dashboard(browser, seeded_server)
        for name, go, ready in views:
            go()
            wait_until(lambda: browser.find_elements("css selector", ready), message=name)
            layout = browser.execute_script(TABLES_IN_CARDS)
            assert layout["page"] <= layout["window"], (name, layout)
            for table in layout["tables"]:
                assert table["right"] <= layout["window"], (name, table)
                assert table["table"] <= table["inner"] or table["scrolled"] > 0, (name, table)
            if name == "sessions":
                # The unbroken task makes this table too wide for its card,
                # or the case shows nothing.
                assert layout["tables"][0]["table"] > layout["tables"][0]["inner"], layout
                assert UNBROKEN_TASK[:30] in content_text(browser)
                screenshot(browser, "sessions-800")


def luminance(colour):
    """Relative luminance of a computed "rgb(r, g, b)" or "rgba(r, g, b, a)" colour."""
    channels = [float(v) / 255 for v in re.findall(r"[\d.]+", colour)[:3]]
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def test_a_weakness_heading_stands_above_the_line_under_it(browser, ingested_server):
    needs_routes(ingested_server, WEAKNESSES)
    open_dashboard(browser, ingested_server)
    show(browser, "meta")
    wait_until(lambda: "Weakness Patterns" in content_text(browser), message="Meta")
    headings = browser.find_elements("css selector", "#content .card .card > h3")
    if not headings:
        pytest.skip("the seeded sessions give no weakness finding")
    for heading in headings:
        line = heading.find_element("xpath", "./following-sibling::*[1]")
        assert line.text.startswith("Frequency: ")
        size = float(heading.value_of_css_property("font-size").removesuffix("px"))
        line_size = float(line.value_of_css_property("font-size").removesuffix("px"))
        assert size > line_size, (heading.text, size, line_size)
        assert luminance(heading.value_of_css_property("color")) >= luminance(line.value_of_css_property("color"))
    screenshot(browser, "meta-weaknesses")
