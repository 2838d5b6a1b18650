"""The compliance, export and alerting routes over a real server process.

Their answers come from a fixed catalogue, the clock or the request: no session
is read and nothing is sent anywhere. One server (the shared module server: its
own process, HOME a fresh temporary folder, USERPROFILE removed) serves the
whole file."""

import http.client
import json
import re
import select
import socket

import pytest

WAIT = 30  # seconds any one step may take
DATE_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")



@pytest.fixture(scope="module")
def server(module_server):
    return Client(module_server.port)


class Client:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, content_type=None):
        """(status, headers, raw body bytes) of one request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        headers = {}
        if content_type:
            headers["Content-Type"] = content_type
        if isinstance(body, str):
            body = body.encode()
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, answer.headers, data

    def json(self, method, path, body=None, content_type=None):
        status, _, data = self.call(method, path, body, content_type)
        assert status == 200, (method, path, data)
        return json.loads(data)

    def json_body(self, method, path, body):
        return self.json(method, path, body, "application/json")


# ---- compliance reports ------------------------------------------------------------

FRAMEWORK_TEXTS = [
    # (query value or None for absent, GET's framework, POST's framework)
    (None, "EuAiAct", "EuAiAct"),
    ("", "EuAiAct", "EuAiAct"),
    ("EuAiAct", "EuAiAct", "EuAiAct"),
    ("soc2", "Soc2Type2", "Soc2Type2"),
    ("Soc2Type2", "Soc2Type2", "Soc2Type2"),
    ("Iso27001", "EuAiAct", "Iso27001"),
    ("Gdpr", "EuAiAct", "Gdpr"),
    ("Hipaa", "EuAiAct", "Hipaa"),
    ("PciDss", "EuAiAct", "PciDss"),
    ("SOC2", "EuAiAct", "EuAiAct"),
    ("Soc2", "EuAiAct", "EuAiAct"),
    ("soc2%20", "EuAiAct", "EuAiAct"),
]
CHECKS = {"EuAiAct": (8, False), "Soc2Type2": (4, True), "Iso27001": (0, True), "Gdpr": (0, True),
          "Hipaa": (0, True), "PciDss": (0, True)}


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("text,get_framework,post_framework", FRAMEWORK_TEXTS,
                         ids=[repr(row[0]) for row in FRAMEWORK_TEXTS])
def test_report_framework_by_method(server, method, text, get_framework, post_framework):
    path = "/api/v1/compliance/report" + ("" if text is None else f"?framework={text}")
    report = server.json(method, path)
    framework = get_framework if method == "GET" else post_framework
    count, compliant = CHECKS[framework]
    assert sorted(report) == ["checks", "framework", "generated_at", "overall_compliant", "session_id"]
    assert (report["framework"], len(report["checks"]), report["overall_compliant"]) == \
        (framework, count, compliant)
    assert report["session_id"] == "unknown"
    assert DATE_TIME.fullmatch(report["generated_at"]), report["generated_at"]


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("query,session_id", [
    ("", "unknown"), ("?session_id=", ""), ("?session_id=a+b", "a b"), ("?session_id=a%2Fb", "a/b"),
    ("?framework=soc2&session_id=abc", "abc")])
def test_report_session_id_is_copied_unchecked(server, method, query, session_id):
    assert server.json(method, "/api/v1/compliance/report" + query)["session_id"] == session_id


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("query", ["framework=soc2&framework=Gdpr", "session_id=a&session_id=b",
                                   "session_id=&framework=soc2&session_id="])
def test_report_key_given_twice_is_refused(server, method, query):
    status, _, data = server.call(method, "/api/v1/compliance/report?" + query)
    assert status == 400
    assert "error" in json.loads(data)


@pytest.mark.parametrize("body,content_type", [('{"framework":"Soc2Type2"}', "application/json"),
                                               ("framework=Soc2Type2", "text/plain"),
                                               ("{not json", "application/json")])
def test_report_post_ignores_any_body(server, body, content_type):
    report = server.json("POST", "/api/v1/compliance/report", body, content_type)
    assert (report["framework"], report["session_id"], len(report["checks"])) == ("EuAiAct", "unknown", 8)


# ---- checklist -------------------------------------------------------------------------

A14 = ["A14.1", "A14.2", "A14.3", "A14.4"]
A15 = ["A15.1", "A15.2", "A15.3", "A15.4"]
SOC2 = ["SOC2.Security.1", "SOC2.Security.2", "SOC2.Availability.1", "SOC2.Confidentiality.1"]


@pytest.mark.parametrize("query,ids", [
    ("", A14 + A15), ("?framework=A14", A14), ("?framework=EuAiAct-14", A14), ("?framework=A15", A15),
    ("?framework=EuAiAct-15", A15), ("?framework=soc2", SOC2), ("?framework=Soc2Type2", SOC2),
    ("?framework=a14", A14 + A15), ("?framework=EuAiAct", A14 + A15), ("?framework=Iso27001", A14 + A15),
    ("?framework=soc2&framework=A15", A15)])
def test_checklist_by_framework(server, query, ids):
    checks = server.json("GET", "/api/v1/compliance/checklist" + query)
    assert [check["id"] for check in checks] == ids
    assert all(sorted(check) == ["auto_detectable", "id", "morva_feature", "requirement"] for check in checks)
    assert [check["id"] for check in checks if not check["auto_detectable"]] == [i for i in ids if i == "A14.4"]


# ---- fixed answers ---------------------------------------------------------------------------

FRAMEWORKS = (
    b'{"frameworks":['
    b'{"articles":["Article 14 - Human Oversight","Article 15 - Record-Keeping"],"id":"EuAiAct","name":"EU AI Act"},'
    b'{"criteria":["Security","Availability","Confidentiality"],"id":"Soc2Type2","name":"SOC 2 Type II"},'
    b'{"description":"Information Security Management","id":"Iso27001","name":"ISO 27001"},'
    b'{"description":"General Data Protection Regulation","id":"Gdpr","name":"GDPR"},'
    b'{"description":"Health Insurance Portability and Accountability Act","id":"Hipaa","name":"HIPAA"},'
    b'{"description":"Payment Card Industry Data Security Standard","id":"PciDss","name":"PCI DSS"}]}')


def target(name, batch, interval):
    return (b'{"batch_size":%d,"enabled":false,"endpoint":"","flush_interval_secs":%d,"target":"%s"}'
            % (batch, interval, name.encode()))


CONFIGS = (b'{"configs":[' + b",".join([
    target("langfuse", 100, 30), target("wandb", 100, 30), target("opentelemetry", 100, 30),
    target("pagerduty", 1, 5), target("opsgenie", 1, 5), target("splunk", 100, 30),
    target("elasticsearch", 100, 30), target("datadog", 100, 30), target("slack", 1, 5),
    target("discord", 1, 5)]) + b"]}")

ALERTING = b'{"opsgenie":{"enabled":false,"routing_key":""},"pagerduty":{"enabled":false,"routing_key":""}}'

FIXED = [("/api/v1/compliance/frameworks", FRAMEWORKS), ("/api/v1/export/configs", CONFIGS),
         ("/api/v1/export/alerting", ALERTING)]


def assert_fixed_answers(server):
    for path, golden in FIXED:
        status, headers, data = server.call("GET", path)
        assert (status, headers["Content-Type"], data) == (200, "application/json", golden), path


def test_fixed_answers_stay_the_same_after_updates(server):
    assert_fixed_answers(server)
    assert_fixed_answers(server)
    server.json_body("PUT", "/api/v1/export/alerting",
                     '{"pagerduty":{"enabled":true,"routing_key":"r-1"},"opsgenie":{"enabled":true}}')
    server.call("PUT", "/api/v1/export/configs", '{"configs":[]}', "application/json")
    assert_fixed_answers(server)


# ---- export and alerting -------------------------------------------------------------------

@pytest.mark.parametrize("body,exported", [('{"session_id":"abc"}', "abc"), ("{}", ""),
                                           ('{"session_id":5}', ""), ("[]", ""), ("null", ""),
                                           ('{"session_id":""}', "")])
def test_trigger_acknowledges_a_text_session_id(server, body, exported):
    assert server.json_body("POST", "/api/v1/export/trigger", body) == {"exported": exported,
                                                                        "status": "queued"}


@pytest.mark.parametrize("content_type", [None, "text/plain"])
def test_trigger_needs_a_json_body(server, content_type):
    status, _, _ = server.call("POST", "/api/v1/export/trigger", '{"session_id":"abc"}', content_type)
    assert status == 415


@pytest.mark.parametrize("body", ["{}", "[1,2]", "5", '"x"', "null",
                                  '{"pagerduty":{"enabled":true,"routing_key":"k","extra":[1,{"a":null}]}}',
                                  "1e2"])
def test_alerting_update_echoes_the_body(server, body):
    assert server.json_body("PUT", "/api/v1/export/alerting", body) == {"alert_config": json.loads(body),
                                                                       "updated": True}


def test_alerting_update_writes_numbers_again(server):
    status, _, data = server.call("PUT", "/api/v1/export/alerting", "1e2", "application/json")
    assert (status, data) == (200, b'{"alert_config":100.0,"updated":true}')


@pytest.mark.parametrize("body,content_type", [('{"target":"slack","enabled":true}', "application/json"),
                                               ("anything", "text/plain"), (None, None),
                                               ("{not json", "application/json")])
def test_export_configs_cannot_be_changed(server, body, content_type):
    status, _, data = server.call("PUT", "/api/v1/export/configs", body, content_type)
    assert (status, data) == (400, b'{"error":"export configurations cannot be changed"}')


@pytest.mark.parametrize("path,text", [("anything", "anything"), ("a%20b", "a b"),
                                       ("%E2%9C%93", "\u2713"), ("slack", "slack")])
def test_connection_test_echoes_the_decoded_target(server, path, text):
    assert server.call("POST", "/api/v1/export/test/" + path)[0] == 200
    assert server.json("POST", "/api/v1/export/test/" + path, "{}", "application/json") == {
        "connected": False, "message": "API key not configured", "target": text}


@pytest.mark.parametrize("method,path,allow", [("GET", "/api/v1/export/trigger", "POST"),
                                               ("DELETE", "/api/v1/export/configs", "GET, HEAD, PUT"),
                                               ("PUT", "/api/v1/compliance/report", "GET, HEAD, POST")])
def test_other_methods_are_not_allowed(server, method, path, allow):
    status, headers, _ = server.call(method, path)
    assert (status, headers["Allow"]) == (405, allow)


def test_no_route_connects_anywhere(server):
    """Every body names a loopback listener the test owns; nothing may reach it."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.setblocking(False)
        url = "http://127.0.0.1:%d/hook" % listener.getsockname()[1]
        body = json.dumps({"session_id": url, "endpoint": url, "url": url, "routing_key": url,
                           "pagerduty": {"enabled": True, "routing_key": url, "endpoint": url},
                           "target": url, "configs": [{"target": "slack", "endpoint": url, "enabled": True}]})
        quoted = url.replace(":", "%3A").replace("/", "%2F")
        for method, path in [("POST", "/api/v1/export/trigger"), ("PUT", "/api/v1/export/alerting"),
                             ("PUT", "/api/v1/export/configs"), ("POST", "/api/v1/export/test/" + quoted),
                             ("POST", "/api/v1/export/test/slack"), ("GET", "/api/v1/export/configs"),
                             ("GET", "/api/v1/export/alerting"), ("POST", "/api/v1/compliance/report"),
                             ("GET", "/api/v1/compliance/report?session_id=" + quoted),
                             ("GET", "/api/v1/compliance/checklist"), ("GET", "/api/v1/compliance/frameworks")]:
            server.call(method, path, body, "application/json")
        # One more round trip, so anything a handler started has had its turn.
        server.call("GET", "/api/v1/export/configs")
        readable, _, _ = select.select([listener], [], [], 0)
        assert readable == []
