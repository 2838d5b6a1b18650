"""Skills, MCP, API keys and quotas, sign-on, cloud and marketplace routes over
a real socket: one table of golden answers per group, hostile input, refusals
that add nothing, the process-wide registries across server runs, and
concurrency."""

import hashlib
import json
import re
import socket
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

JSON = "application/json"


def compact(value):
    """The server's compact JSON text: keys in byte order, no blanks, non-ASCII
    as is."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)

MIB = "n" * (1 << 20)
TOO_BIG = '{"name":"x","pad":"' + "x" * 2_097_152 + '"}'


def tree(folder):
    return sorted(str(path.relative_to(folder)) for path in Path(folder).rglob("*"))


@pytest.fixture
def server(live_server):
    return live_server()


def check_table(server, table):
    for method, path, body, content_type, answer in table:
        got = server.text(method, path, body, content_type)
        assert got == answer, (method, path, body)


SECURITY_FIRST = ('{"author":"morvalabs","description":"Maximum security posture",'
                  '"detectors":["secret_leak","prompt_injection"],"name":"security-first",'
                  '"observers":["security","compliance"],"strategies":["circuit_break","isolate","quarantine"],'
                  '"tags":["security","production"],"version":"1.0.0"}')
NO_SKILLS = '{"error":"no valid skills found"}'
NO_RULES = '{"errors":["Skill must specify at least one observer or detector"],"valid":false}'
SCAFFOLD = ('{"description":"TODO","detectors":[],"name":%s,"observers":[],"strategies":[],"tags":[],'
            '"version":"0.1.0"}')


def test_skills_routes(server):
    listed = server.json("GET", "/api/v1/skills")
    assert listed["total"] == 3
    assert {skill["name"] for skill in listed["skills"]} == {"security-first", "cost-optimizer", "accuracy-max"}
    assert all(len(skill) == 9 and skill["preset"] == "solo" for skill in listed["skills"])
    check_table(server, [
        ("GET", "/api/v1/skills/security-first", None, None, SECURITY_FIRST),
        ("GET", "/api/v1/skills/Security-First", None, None, '{"error":"skill not found","name":"Security-First"}'),
        ("GET", "/api/v1/skills/..%2F..%2Fx", None, None, '{"error":"skill not found","name":"../../x"}'),
        ("GET", "/api/v1/skills/a%00b", None, None, '{"error":"skill not found","name":"a\\u0000b"}'),
        ("POST", "/api/v1/skills/compose", '{"skills":["cost-optimizer","security-first"]}', JSON,
         '{"detectors":["cost_anomaly","model_mismatch","secret_leak","prompt_injection"],'
         '"observers":["token","cost","security","compliance"],"preset":"solo",'
         '"strategies":["degrade","escalate","circuit_break","isolate","quarantine"]}'),
        ("POST", "/api/v1/skills/compose", '{"skills":"security-first"}', JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/compose", '{"skills":[]}', JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/compose", "{}", JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/compose", "[]", JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/compose", '"x"', JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/compose", "5", JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/compose", "null", JSON, NO_SKILLS),
        ("POST", "/api/v1/skills/validate", "{}", JSON, NO_RULES),
        ("POST", "/api/v1/skills/validate", '{"detectors":["loop"]}', JSON, '{"errors":[],"valid":true}'),
        ("POST", "/api/v1/skills/validate", '{"observers":[1,2]}', JSON, NO_RULES),
        ("POST", "/api/v1/skills/validate", '{"description":"TODO"}', JSON,
         '{"errors":["Skill must specify at least one observer or detector","Description is required"],'
         '"valid":false}'),
        ("POST", "/api/v1/skills/validate", "null", "application/vnd.x+json", NO_RULES),
        ("POST", "/api/v1/skills/scaffold", "{}", JSON, SCAFFOLD % '"my-skill"'),
        ("POST", "/api/v1/skills/scaffold", '{"name":7}', JSON, SCAFFOLD % '"my-skill"'),
        ("POST", "/api/v1/skills/scaffold", '{"name":""}', JSON, SCAFFOLD % '""'),
        ("POST", "/api/v1/skills/scaffold", '{"name":"../../etc/passwd"}', JSON, SCAFFOLD % '"../../etc/passwd"'),
        ("POST", "/api/v1/skills/scaffold", json.dumps({"name": MIB}), JSON, SCAFFOLD % json.dumps(MIB)),
    ])
    scaffold = server.text("POST", "/api/v1/skills/scaffold", '{"name":"mine"}')
    assert server.json("POST", "/api/v1/skills/validate", scaffold)["errors"] == [
        "Skill must specify at least one observer or detector", "Description is required"]
    assert server.call("GET", "/api/v1/skills/compose", None, None)[0] == 405


def test_mcp_routes(server):
    check_table(server, [
        ("GET", "/api/v1/mcp/servers", None, None, '{"count":0,"servers":[]}'),
        ("POST", "/api/v1/mcp/servers", "{}", JSON, '{"added":"unnamed","count":1}'),
        ("POST", "/api/v1/mcp/servers", '{"name":"A","transport":"sse","endpoint":"http://127.0.0.1:1"}', JSON,
         '{"added":"A","count":2}'),
        ("POST", "/api/v1/mcp/servers", '{"name":5,"transport":null,"endpoint":[]}', JSON,
         '{"added":"unnamed","count":3}'),
        ("POST", "/api/v1/mcp/servers", '{"name":""}', JSON, '{"added":"","count":4}'),
        ("POST", "/api/v1/mcp/servers", "[]", JSON, '{"added":"unnamed","count":5}'),
        ("POST", "/api/v1/mcp/servers", '"A"', JSON, '{"added":"unnamed","count":6}'),
        ("POST", "/api/v1/mcp/servers", '{"name":"B","endpoint":"sh -c \'touch $HOME/x\'"}', JSON,
         '{"added":"B","count":7}'),
        ("POST", "/api/v1/mcp/servers", '{"name":"A"}', JSON, '{"added":"A","count":8}'),
        ("DELETE", "/api/v1/mcp/servers/A", None, None, '{"removed":"A"}'),
        ("DELETE", "/api/v1/mcp/servers/A", None, None, '{"removed":"A"}'),
        ("DELETE", "/api/v1/mcp/servers/..%2F..%2Fx", None, None, '{"removed":"../../x"}'),
        ("GET", "/api/v1/mcp/discover", None, None, '{"count":0,"discovered":[]}'),
        ("GET", "/api/v1/mcp/gateway", None, None, '{"gateway":"not_started","port":0,"upstream_count":0}'),
        ("GET", "/api/v1/mcp/server", None, None, '{"mcp_server":"not_started","port":0}'),
        ("GET", "/api/v1/mcp/server/tools", None, None,
         '{"tools":[{"description":"Start agent with Morva harness","name":"morva.run_agent"},'
         '{"description":"Pause a running session","name":"morva.pause_session"},'
         '{"description":"Resume a paused session","name":"morva.resume_session"},'
         '{"description":"Get audit report","name":"morva.explain_session"}]}'),
        ("GET", "/api/v1/mcp/server/resources", None, None,
         '{"resources":[{"description":"List active sessions","uri":"morva://sessions"},'
         '{"description":"Health score","uri":"morva://sessions/{id}/health"},'
         '{"description":"Audit trail","uri":"morva://sessions/{id}/audit"},'
         '{"description":"Intervention history","uri":"morva://sessions/{id}/interventions"},'
         '{"description":"Available detectors","uri":"morva://detectors"},'
         '{"description":"Available strategies","uri":"morva://strategies"}]}'),
    ])
    default = {"endpoint": "", "name": "unnamed", "transport": "stdio"}
    assert server.json("GET", "/api/v1/mcp/servers")["count"] == 6
    servers = server.json("GET", "/api/v1/mcp/servers")["servers"]
    assert servers == [default, default, {"endpoint": "", "name": "", "transport": "stdio"}, default, default,
                       {"endpoint": "sh -c 'touch $HOME/x'", "name": "B", "transport": "stdio"}]
    assert not (server.home / "x").exists()


def test_start_ports(server):
    cases = [("8080", 8080), ("65536", 0), ("70000", 4464), ("-1", 9100), ("8080.5", 9100), ("8080.0", 9100),
             ("1e3", 9100), ('"8080"', 9100), ("null", 9100), ("[]", 9100)]
    for text, port in cases:
        body = '{"port":%s}' % text
        assert server.text("POST", "/api/v1/mcp/gateway", body) == compact({"gateway": "started", "port": port})
        assert server.text("POST", "/api/v1/mcp/server", body) == compact({"mcp_server": "started", "port": port})
    for body in ["{}", "[]", "8080", "null"]:
        assert server.json("POST", "/api/v1/mcp/server", body)["port"] == 9100
    # A start on a free port opens nothing there.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    free = probe.getsockname()[1]
    probe.close()
    assert server.json("POST", "/api/v1/mcp/gateway", '{"port":%d}' % free)["port"] == free
    assert server.json("POST", "/api/v1/mcp/server", '{"port":%d}' % free)["port"] == free
    assert server.json("GET", "/api/v1/mcp/gateway")["gateway"] == "not_started"
    assert server.json("GET", "/api/v1/mcp/server")["mcp_server"] == "not_started"
    holder = socket.socket()
    holder.bind(("127.0.0.1", free))
    holder.listen()
    holder.close()


KEY = re.compile(r"mk_[0-9a-f]{32}")
DATE_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def create_key(server, body="{}"):
    answer = server.json("POST", "/api/v1/admin/keys", body)
    assert answer["created"] is True and sorted(answer) == ["created", "key"]
    record = answer["key"]
    assert sorted(record) == ["created_at", "id", "key", "name", "scopes"]
    assert KEY.fullmatch(record["key"]) and record["key"][15] == "4" and record["key"][19] in "89ab"
    assert DATE_TIME.fullmatch(record["created_at"]) and UUID.fullmatch(record["id"])
    return record


def test_api_keys(server):
    assert server.text("GET", "/api/v1/admin/keys") == '{"keys":[],"total":0}'
    made = []
    for body, name, scopes in [("{}", "default", []), ("[]", "default", []), ('"x"', "default", []),
                               ('{"name":5,"scopes":"read"}', "default", []),
                               ('{"name":"","scopes":["read",1,null,"write"]}', "", ["read", "write"]),
                               ('{"name":"../../etc/passwd"}', "../../etc/passwd", []),
                               (json.dumps({"name": "n" * 256}), "n" * 256, [])]:
        record = create_key(server, body)
        assert (record["name"], record["scopes"]) == (name, scopes), body
        made.append(record)
    keys = [create_key(server, '{"name":"same"}') for _ in range(3)]
    assert len({k["key"] for k in keys}) == 3

    listing = server.text("GET", "/api/v1/admin/keys")
    for record in made + keys:
        digits = record["key"][3:]
        # Neither the key nor any 8-digit run of it is listed again.
        assert all(digits[i:i + 8] not in listing for i in range(0, 25))
    rows = json.loads(listing)
    assert rows["total"] == 10 == len(rows["keys"])
    for row in rows["keys"]:
        assert sorted(row) == ["created_at", "id", "masked_key", "name", "scopes"]
    by_id = {row["id"]: row for row in rows["keys"]}
    first, second, third = keys
    assert by_id[first["id"]]["masked_key"] == "mk_..." + first["key"][-4:]

    def listed_ids():
        return {row["id"] for row in server.json("GET", "/api/v1/admin/keys")["keys"]}

    # Texts that name no record remove nothing and are echoed, decoded.
    for raw, decoded in [(third["key"][3:], third["key"][3:]),
                         ("mk_..." + third["key"][-4:], "mk_..." + third["key"][-4:]),
                         ("a%00b", "a\u0000b"), ("..%2F..%2Fx", "../../x")]:
        assert server.json("DELETE", f"/api/v1/admin/keys/{raw}") == {"revoked": decoded}
    digest = hashlib.sha256(third["key"].encode()).hexdigest()
    assert server.text("DELETE", f"/api/v1/admin/keys/{digest}") == compact({"revoked": digest})
    assert third["id"] in listed_ids()

    assert server.text("DELETE", f"/api/v1/admin/keys/{first['id']}") == compact({"revoked": first["id"]})
    assert first["id"] not in listed_ids()
    assert server.text("DELETE", f"/api/v1/admin/keys/{second['key']}") == compact({"revoked": second["key"]})
    assert second["id"] not in listed_ids()
    assert server.text("DELETE", f"/api/v1/admin/keys/{second['key']}") == compact({"revoked": second["key"]})
    assert len(listed_ids()) == 8
    assert server.call("DELETE", "/api/v1/admin/keys/%FF", None, None)[0] == 400


def test_quota_auth_cloud_marketplace_routes(server):
    quotas = ('{"quotas":[{"current":0,"is_hard_limit":false,"limit":100,"type":"sessions_per_day"},'
              '{"current":0,"is_hard_limit":true,"limit":10000000,"type":"tokens_per_month"},'
              '{"current":0.0,"is_hard_limit":true,"limit":500.0,"type":"cost_per_month"}]}')
    sso = ('{"jit_provisioning":{"allowed_domains":null,"default_role":"viewer","enabled":false},'
           '"mfa_required":false,"providers":["okta","azure_ad","google_workspace","custom_oidc"],'
           '"session_duration_hours":24,"sso":null}')
    providers = ('{"providers":[{"name":"aws","regions":["us-east-1","us-west-2","eu-west-1","ap-southeast-1"],'
                 '"status":"not_configured"},{"name":"azure","regions":["eastus","westeurope","southeastasia"],'
                 '"status":"not_configured"},{"name":"gcp","regions":["us-central1","europe-west1","asia-east1"],'
                 '"status":"not_configured"}]}')
    search = '{"message":"Marketplace registry not connected","plugins":[],"query":%s,"total":0}'
    check_table(server, [
        ("GET", "/api/v1/admin/quotas", None, None, quotas),
        ("PUT", "/api/v1/admin/quotas", '{"z":1,"a":{"y":2,"b":3}}', JSON, '{"quotas":{"a":{"b":3,"y":2},"z":1},"updated":true}'),
        ("PUT", "/api/v1/admin/quotas", "5", JSON, '{"quotas":5,"updated":true}'),
        ("GET", "/api/v1/admin/quotas", None, None, quotas),

        ("GET", "/api/v1/auth/config", None, None, sso),
        ("PUT", "/api/v1/auth/config", "5", JSON, '{"config":5,"updated":true}'),
        ("PUT", "/api/v1/auth/config", '{"sso":"okta"}', JSON, '{"config":{"sso":"okta"},"updated":true}'),
        ("GET", "/api/v1/auth/config", None, None, sso),
        ("GET", "/api/v1/auth/status", None, None,
         '{"authenticated":false,"message":"SSO not configured. Running in local mode.","user":null}'),
        ("POST", "/api/v1/auth/users", '{"email":"a@b.c"}', JSON, '{"invited":"a@b.c"}'),
        ("POST", "/api/v1/auth/users", '{"email":null}', JSON, '{"invited":""}'),
        ("POST", "/api/v1/auth/users", '{"email":5}', JSON, '{"invited":""}'),
        ("POST", "/api/v1/auth/users", "{}", JSON, '{"invited":""}'),
        ("POST", "/api/v1/auth/users", "[]", JSON, '{"invited":""}'),
        ("GET", "/api/v1/auth/users", None, None, '{"total":0,"users":[]}'),
        ("DELETE", "/api/v1/auth/users/a%40b.c", None, None, '{"removed":"a@b.c"}'),
        ("DELETE", "/api/v1/auth/users/a%00b", None, None, '{"removed":"a\\u0000b"}'),
        ("POST", "/api/v1/auth/test", None, None, '{"connected":false,"message":"SSO not configured"}'),
        ("POST", "/api/v1/auth/test", "not json", "text/plain", '{"connected":false,"message":"SSO not configured"}'),
        ("POST", "/api/v1/auth/test", "{", JSON, '{"connected":false,"message":"SSO not configured"}'),

        ("GET", "/api/v1/cloud/providers", None, None, providers),
        ("POST", "/api/v1/cloud/providers/azure/configure", '{"region":"westeurope","key":"SECRET-abc123"}', JSON,
         '{"configured":"azure","region":"westeurope","status":"ok"}'),
        ("POST", "/api/v1/cloud/providers/azure/configure", '{"region":5}', JSON,
         '{"configured":"azure","region":null,"status":"ok"}'),
        ("POST", "/api/v1/cloud/providers/azure/configure", '{"region":""}', JSON,
         '{"configured":"azure","region":"","status":"ok"}'),
        ("POST", "/api/v1/cloud/providers/..%2F..%2Fx/configure", "[]", JSON,
         '{"configured":"../../x","region":null,"status":"ok"}'),
        ("GET", "/api/v1/cloud/providers", None, None, providers),
        ("GET", "/api/v1/cloud/providers/nowhere/status", None, None,
         '{"connected":false,"provider":"nowhere","status":"configured"}'),
        ("POST", "/api/v1/cloud/deploy", "{}", JSON, '{"deployed":true,"message":"Deployment initiated","provider":"aws"}'),
        ("POST", "/api/v1/cloud/deploy", '{"provider":"gcp"}', JSON,
         '{"deployed":true,"message":"Deployment initiated","provider":"gcp"}'),
        ("POST", "/api/v1/cloud/deploy", '{"provider":5}', JSON,
         '{"deployed":true,"message":"Deployment initiated","provider":"aws"}'),
        ("POST", "/api/v1/cloud/deploy", '{"provider":""}', JSON,
         '{"deployed":true,"message":"Deployment initiated","provider":""}'),

        ("GET", "/api/v1/marketplace/search", None, None, search % '""'),
        ("GET", "/api/v1/marketplace/search?q=", None, None, search % '""'),
        ("GET", "/api/v1/marketplace/search?q=lint&plugin_type=x&page=2", None, None, search % '"lint"'),
        ("GET", "/api/v1/marketplace/search?q=a+b%2Fc", None, None, search % '"a b/c"'),
        ("GET", "/api/v1/marketplace/plugins/..%2F..%2Fx", None, None,
         '{"description":"Plugin detail","error":"not_found","name":"../../x","version":"0.1.0"}'),
        ("DELETE", "/api/v1/marketplace/plugins/lint", None, None, '{"status":"ok","uninstalled":"lint"}'),
        ("POST", "/api/v1/marketplace/install", '{"name":"lint","x":1}', JSON, '{"installed":"lint","status":"ok"}'),
        ("POST", "/api/v1/marketplace/install", '{"name":5}', JSON, '{"installed":"","status":"ok"}'),
        ("POST", "/api/v1/marketplace/install", "[]", JSON, '{"installed":"","status":"ok"}'),
        ("GET", "/api/v1/marketplace/installed", None, None, '{"installed":[],"total":0}'),
        ("POST", "/api/v1/marketplace/publish", '{"name":"lint"}', JSON, '{"published":"lint","status":"queued"}'),
        ("POST", "/api/v1/marketplace/publish", json.dumps({"name": MIB}), JSON,
         compact({"published": MIB, "status": "queued"})),
    ])
    assert server.call("GET", "/api/v1/marketplace/search?q=a&q=b", None, None)[0] == 400
    assert server.call("GET", "/api/v1/marketplace/search?plugin_type=a&plugin_type=b", None, None)[0] == 400


BODY_ROUTES = [("POST", "/api/v1/skills/compose"), ("POST", "/api/v1/skills/validate"),
               ("POST", "/api/v1/skills/scaffold"), ("POST", "/api/v1/mcp/servers"),
               ("POST", "/api/v1/mcp/gateway"), ("POST", "/api/v1/mcp/server"), ("POST", "/api/v1/admin/keys"),
               ("PUT", "/api/v1/admin/quotas"), ("PUT", "/api/v1/auth/config"), ("POST", "/api/v1/auth/users"),
               ("POST", "/api/v1/cloud/providers/aws/configure"), ("POST", "/api/v1/cloud/deploy"),
               ("POST", "/api/v1/marketplace/install"), ("POST", "/api/v1/marketplace/publish")]


def test_refused_bodies_add_nothing_and_nothing_is_written(server, tmp_path):
    home_before = tree(server.home)
    for method, path in BODY_ROUTES:
        for body, content_type, status in [(TOO_BIG, JSON, 413), ('{"name":"x"}', "text/plain", 415),
                                           ('{"name":"x"}', None, 415), ("{", JSON, 400), ("", JSON, 400)]:
            assert server.call(method, path, body, content_type)[0] == status, (path, content_type, status)
        for body in ["{}", "[]", '"x"', "5", "null",
                     '{"name":5,"scopes":"read","skills":"security-first","region":5,"email":null}',
                     '{"name":"../../etc/passwd","provider":"../../etc/passwd"}']:
            assert server.call(method, path, body, JSON)[0] == 200, (path, body)
    assert server.json("GET", "/api/v1/admin/keys")["total"] == 7
    assert server.json("GET", "/api/v1/mcp/servers")["count"] == 7
    # Only the server's own start-up files are in the home folder.
    assert tree(server.home) == home_before
    assert "SECRET-abc123" not in server.output()
    server.text("POST", "/api/v1/cloud/providers/aws/configure", '{"region":"eu","key":"SECRET-abc123"}')
    assert server.stop() == 0
    assert "SECRET-abc123" not in server.output()


def test_registries_outlive_a_server_run_not_the_process(live_server, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    first = live_server(home, runs=2)
    first.json("POST", "/api/v1/mcp/servers", '{"name":"kept"}')
    key = first.json("POST", "/api/v1/admin/keys", '{"name":"kept"}')["key"]
    first.ctrl_c()
    first.wait_for_port()
    assert first.json("GET", "/api/v1/mcp/servers")["servers"] == [
        {"endpoint": "", "name": "kept", "transport": "stdio"}]
    assert [row["id"] for row in first.json("GET", "/api/v1/admin/keys")["keys"]] == [key["id"]]
    assert first.stop() == 0
    second = live_server(home)
    assert second.text("GET", "/api/v1/mcp/servers") == '{"count":0,"servers":[]}'
    assert second.text("GET", "/api/v1/admin/keys") == '{"keys":[],"total":0}'


def test_concurrent_registrations_fill_the_registries_and_no_more(server):
    """32 clients at once make exactly as many keys and servers as the
    registries keep; the next of each is refused and changes nothing."""
    def make_keys(_):
        return [server.json("POST", "/api/v1/admin/keys", "{}")["key"] for _ in range(8)]

    def register(thread):
        return [server.json("POST", "/api/v1/mcp/servers", '{"name":"t%d-%d"}' % (thread, n))["count"]
                for n in range(8)]

    with ThreadPoolExecutor(max_workers=32) as pool:
        made = [record for batch in pool.map(make_keys, range(32)) for record in batch]
        counts = sorted(count for batch in pool.map(register, range(32)) for count in batch)
    assert len({record["key"] for record in made}) == 256
    assert len({record["id"] for record in made}) == 256
    listing = server.json("GET", "/api/v1/admin/keys")
    assert listing["total"] == 256 and {row["id"] for row in listing["keys"]} == {r["id"] for r in made}
    assert counts == list(range(1, 257))
    servers = server.json("GET", "/api/v1/mcp/servers")
    assert servers["count"] == 256
    assert {s["name"] for s in servers["servers"]} == {f"t{t}-{n}" for t in range(32) for n in range(8)}

    for path, error in [("/api/v1/admin/keys", "too many API keys: at most 256 are kept"),
                        ("/api/v1/mcp/servers", "too many MCP servers: at most 256 are kept")]:
        assert server.call("POST", path, "{}") == (400, compact({"error": error})), path
    assert server.json("GET", "/api/v1/admin/keys")["total"] == 256
    assert server.json("GET", "/api/v1/mcp/servers")["count"] == 256
    # Revoking a key makes room for one more.
    server.json("DELETE", f"/api/v1/admin/keys/{made[0]['id']}")
    create_key(server)
    assert server.call("POST", "/api/v1/admin/keys", "{}")[0] == 400


NAME_LONG = "invalid body: field `name` is longer than 256 bytes"


# (path, body at the bounds, body one over, the refusal)
@pytest.mark.parametrize("path, fits, over, error", [
    ("/api/v1/admin/keys", {"name": "n" * 256}, {"name": "n" * 257}, NAME_LONG),
    ("/api/v1/admin/keys", {"name": "n" * 256}, {"name": MIB}, NAME_LONG),
    ("/api/v1/admin/keys", {"scopes": ["read"] * 32}, {"scopes": ["read"] * 33},
     "invalid body: field `scopes` holds more than 32 texts"),
    ("/api/v1/admin/keys", {"scopes": ["s" * 64]}, {"scopes": ["s" * 65]},
     "invalid body: field `scopes` holds a text longer than 64 bytes"),
    ("/api/v1/mcp/servers", {"name": "\u00e9" * 128}, {"name": "\u00e9" * 129}, NAME_LONG),
    ("/api/v1/mcp/servers", {"transport": "t" * 64}, {"transport": "t" * 65},
     "invalid body: field `transport` is longer than 64 bytes"),
    ("/api/v1/mcp/servers", {"endpoint": "e" * 4096}, {"endpoint": "e" * 4097},
     "invalid body: field `endpoint` is longer than 4096 bytes"),
])
def test_overlong_registrations_are_refused_and_add_nothing(server, path, fits, over, error):
    assert server.call("POST", path, json.dumps(over)) == (400, compact({"error": error}))
    assert server.json("GET", "/api/v1/admin/keys")["total"] == 0
    assert server.json("GET", "/api/v1/mcp/servers")["count"] == 0
    assert server.call("POST", path, json.dumps(fits))[0] == 200
