// The route table, the extraction layer and the cross-origin layer, driven in
// process through HttpService (no socket).
#include "http/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"

namespace morva::server {
namespace {

// Port the origin policy is built for; the Host and Origin checks below accept this port and
// refuse others such as 3001.
constexpr std::uint16_t kPort = 3000;
// Host value Send adds by default; it names kPort on the loopback address, so ordinary requests
// pass the host check.
const std::string kOwnHost = "127.0.0.1:3000";

// Record read by Query<T>: query_fields pairs each query key with a member, and both members are
// optional, so an absent key reaches the handler as nullopt and shows up as JSON null.
struct ComplianceLikeQuery {
  std::optional<std::string> framework;
  std::optional<std::string> session_id;
  static constexpr auto query_fields() {
    return std::array{QueryField<ComplianceLikeQuery>{"framework", &ComplianceLikeQuery::framework},
                      QueryField<ComplianceLikeQuery>{"session_id", &ComplianceLikeQuery::session_id}};
  }
};

// Record with typed fields. The table below expects limit to take only plain decimal digits up to
// 18446744073709551615, and verbose to take only the exact words true or false.
struct PagedQuery {
  std::optional<std::uint64_t> limit;
  std::optional<bool> verbose;
  static constexpr auto query_fields() {
    return std::array{QueryField<PagedQuery>{"limit", &PagedQuery::limit},
                      QueryField<PagedQuery>{"verbose", &PagedQuery::verbose}};
  }
};

// Turns nullopt into JSON null, so a missing field looks different in the answer from a field
// given as an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A router with the shapes of the real table (literal routes beside a
// parameter route, two methods on one path, every kind of input), whose
// handlers record that they ran and what they received.
class RouterTest : public ::testing::Test {
 protected:
  // service_ is built here from build_router, which reads hits_ and store_. Those members are
  // declared before service_, so they are already set when this runs; moving service_ above them
  // would hand the lambdas empty pointers and an unset store.
  RouterTest() : service_(build_router(), OriginPolicy::for_port(kPort)) {}

  // Each handler records its name in the shared log, and the parameter types of each lambda decide
  // what the router extracts: nothing, PathText, JsonBody, Query, QueryMap, SessionStore or a mix
  // of these.
  Router build_router() {
    // A copy of the shared pointer, captured by value in every handler, so the log stays alive as
    // long as the router keeps the lambdas.
    auto hits = hits_;
    auto hit = [hits](std::string name) {
      // The lock keeps the log whole if a handler records on another thread while Hits() swaps it
      // out.
      std::lock_guard lock(hits->mutex);
      hits->names.push_back(std::move(name));
    };
    // The state holds the fixture's store, so the ingest handler can check that the SessionStore
    // it is given is this same store.
    auto state = std::make_shared<AppState>();
    state->sessions = store_;
    Router router(std::move(state));
    router.get("/", [hit] { hit("index"); return Json("index"); });
    router.get("/api/v1/sessions", [hit] { hit("list_sessions"); return Json::array({1, 2, 3}); });
    router.post("/api/v1/sessions", [hit] { hit("create_session"); return Json::object(); });
    router.get("/api/v1/sessions/{id}/analysis", [hit](PathText id) {
      hit("analysis");
      return Json{{"id", id.text}};
    });
    router.get("/api/v1/skills/{name}", [hit](PathText name) {
      hit("get_skill");
      return Json{{"name", name.text}};
    });
    // Three literal POST routes beside the {name} route on the same prefix.
    // MatchesPathFirstThenMethod expects GET on them to give 405 with Allow POST, never get_skill.
    // Each name is copied into a string that the lambda captures by value.
    for (const char* literal : {"compose", "validate", "scaffold"}) {
      std::string name = literal;
      router.post("/api/v1/skills/" + name, [hit, name](JsonBody body) {
        hit(name);
        return body.value;
      });
    }
    // Captures this only to compare the extracted store with store_; a different store is recorded
    // under another name, so the hit check catches it.
    router.post("/api/v1/ingest/event", [hit, this](SessionStore sessions, JsonBody body) {
      hit(sessions.same_store(store_) ? "ingest" : "ingest with another store");
      return Json{{"received", body.value}};
    });
    // Typed query record; the report cases expect unknown keys to be ignored and a known key given
    // twice to be refused.
    router.get("/api/v1/compliance/report", [hit](Query<ComplianceLikeQuery> query) {
      hit("report");
      return Json{{"framework", optional_text(query.value.framework)},
                  {"session_id", optional_text(query.value.session_id)}};
    });
    // Untyped map of every query key; the checklist cases expect a repeated key to keep its last
    // value and a key without '=' to map to "".
    router.get("/api/v1/compliance/checklist", [hit](QueryMap query) {
      hit("checklist");
      Json answer = Json::object();
      for (const auto& [key, value] : query.values()) answer[key] = value;
      return answer;
    });
    // Takes both a path parameter and a body; the test of extraction order shows the path is
    // checked before the body.
    router.post("/api/v1/cloud/providers/{provider}/configure", [hit](PathText provider, JsonBody body) {
      hit("configure");
      return Json{{"provider", provider.text}};
    });
    // Reply<Json> lets a handler return either its answer or a Rejection, whose status and JSON
    // body are sent exactly as given (409 here).
    router.get("/api/v1/refusing/{id}", [hit](PathText id) -> Reply<Json> {
      hit("refusing");
      if (id.text == "gone") return Rejection{409, Json{{"error", "session gone"}, {"id", id.text}}};
      return Json{{"id", id.text}};
    });
    router.get("/api/v1/paged", [hit](Query<PagedQuery> query) {
      hit("paged");
      return Json{{"limit", query.value.limit ? Json(*query.value.limit) : Json(nullptr)},
                  {"verbose", query.value.verbose ? Json(*query.value.verbose) : Json(nullptr)}};
    });
    // Throws on every call; FaultsAndWaitingHandlers expects a 500 with a generic error body, not
    // the exception text.
    router.get("/boom", [hit]() -> Json {
      hit("boom");
      throw std::runtime_error("handler fault");
    });
    // Coroutine handler: the post onto its own executor suspends it once before it records, so the
    // service must wait for a handler that finishes later.
    router.get("/api/v1/waits/{id}", [hit](PathText id) -> boost::asio::awaitable<Json> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      hit("waits");
      co_return Json{{"id", id.text}};
    });
    // Serves any path that matches no route, whatever the method.
    router.fallback([hit] {
      hit("fallback");
      return Json("fallback page");
    });
    return router;
  }

  // Builds one request and runs it through the service. Header names in the map are written
  // lower-case: the default Host is added only when the map has a "host" key, and an empty "host"
  // value means the request carries no Host at all.
  HttpResponse Send(HttpMethod method, std::string target, std::map<std::string, std::string> headers = {},
                    std::string body = {}) {
    HttpRequest request = make_request(method, std::move(target), std::move(body));
    // count is case-sensitive on the map key, so a key spelled "Host" would not stop the default
    // and the request would carry two Host headers.
    if (!headers.count("host")) request.headers.add("Host", kOwnHost);
    for (auto& [name, value] : headers) {
      if (name == "host" && value.empty()) continue;  // no Host at all
      request.headers.add(name, value);
    }
    // Runs the request to its final answer in process, with no socket.
    return handle_blocking(service_, std::move(request));
  }

  // POST with a Content-Type header, application/json unless told otherwise.
  HttpResponse PostJson(std::string target, std::string body, std::string content_type = "application/json") {
    return Send(HttpMethod::Post, std::move(target), {{"content-type", content_type}}, std::move(body));
  }

  // The handlers that ran since the last call.
  std::vector<std::string> Hits() {
    std::lock_guard lock(hits_->mutex);
    // exchange hands back the names and empties the log, so each check sees only the handlers run
    // since the previous call.
    return std::exchange(hits_->names, {});
  }

  // Mutex and names live together so that they can be shared by pointer between the fixture and
  // the router's handlers.
  struct HitLog {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  std::shared_ptr<HitLog> hits_ = std::make_shared<HitLog>();
  SessionStore store_;
  // Declared after hits_ and store_ on purpose; see the constructor.
  HttpService service_;
};

// Gives "(none)" for an absent header, so expectations can compare presence and value as one
// string.
std::string header_or(const HttpResponse& response, std::string_view name, std::string fallback = "(none)") {
  const std::string* value = response.headers.find(name);
  return value ? *value : fallback;
}

// One request to route: hit names the single handler expected to run, body is compared only when
// non-empty, and allow is the expected Allow header.
struct RoutingCase {
  const char* name;
  HttpMethod method;
  std::string target;
  int status;
  std::string hit = "";   // "" when no handler may run
  std::string body = "";  // expected body, or "" not to check
  // By default no Allow header is expected; only the 405 cases list one.
  std::string allow = "(none)";
};

TEST_F(RouterTest, MatchesPathFirstThenMethod) {
  const std::vector<RoutingCase> cases = {
      {"literal route wins over the parameter", HttpMethod::Get, "/api/v1/skills/compose", 405, "", "",
       "POST"},
      {"validate likewise", HttpMethod::Get, "/api/v1/skills/validate", 405, "", "", "POST"},
      {"scaffold likewise", HttpMethod::Get, "/api/v1/skills/scaffold", 405, "", "", "POST"},
      {"parameter takes other names", HttpMethod::Get, "/api/v1/skills/composer", 200, "get_skill",
       R"({"name":"composer"})"},
      {"known path, other method", HttpMethod::Post, "/", 405, "", "", "GET, HEAD"},
      {"both methods listed", HttpMethod::Delete, "/api/v1/sessions", 405, "", "", "GET, HEAD, POST"},
      {"extension method on a known path", HttpMethod::Patch, "/api/v1/sessions", 405, "", "",
       "GET, HEAD, POST"},
      {"HEAD on a POST-only path", HttpMethod::Head, "/api/v1/skills/compose", 405, "", "", "POST"},
      {"unknown path, any method: fallback", HttpMethod::Post, "/no-such-page", 200, "fallback",
       R"("fallback page")"},
      {"no trailing-slash folding", HttpMethod::Get, "/api/v1/sessions/", 200, "fallback"},
      {"literals are case-sensitive", HttpMethod::Get, "/API/v1/sessions", 200, "fallback"},
      {"an empty segment is no parameter", HttpMethod::Get, "/api/v1/sessions//analysis", 200, "fallback"},
      {"encoded literal is another path", HttpMethod::Get, "/api/v1/%73essions", 200, "fallback"},
      {"a prefix of a route is no route", HttpMethod::Get, "/api/v1", 200, "fallback"},
      {"query string is not part of the path", HttpMethod::Get, "/api/v1/sessions?limit=3", 200,
       "list_sessions", "[1,2,3]"},
      {"root", HttpMethod::Get, "/", 200, "index", R"("index")"},
      {"two methods on one path", HttpMethod::Post, "/api/v1/sessions", 200, "create_session", "{}"},
      {"absolute-form target", HttpMethod::Get, "http://127.0.0.1:3000/api/v1/sessions", 200,
       "list_sessions"},
      {"asterisk target", HttpMethod::Get, "*", 200, "fallback"},
  };
  // Each case is sent with default headers, then its status, handlers run, body and Allow header
  // are checked.
  for (const auto& c : cases) {
    HttpResponse response = Send(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.name;
    std::vector<std::string> hits = Hits();
    // An empty hit means no handler, not even the fallback, may have run.
    if (c.hit.empty()) {
      EXPECT_TRUE(hits.empty()) << c.name;
    } else {
      EXPECT_EQ(hits, std::vector<std::string>{c.hit}) << c.name;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.name;
    }
    EXPECT_EQ(header_or(response, "allow"), c.allow) << c.name;
    // Every 405 except HEAD must carry the JSON error body; a HEAD answer has no body to compare.
    if (c.status == 405 && c.method != HttpMethod::Head) {
      EXPECT_EQ(response.body, R"({"error":"method not allowed"})") << c.name;
      EXPECT_EQ(header_or(response, "content-type"), "application/json") << c.name;
    }
  }
}

// Both requests run the GET handler; the HEAD answer keeps the status and headers but drops the
// body.
TEST_F(RouterTest, HeadIsServedByGetWithoutBody) {
  HttpResponse get = Send(HttpMethod::Get, "/api/v1/sessions");
  HttpResponse head = Send(HttpMethod::Head, "/api/v1/sessions");
  EXPECT_EQ(Hits(), (std::vector<std::string>{"list_sessions", "list_sessions"}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD states the length the GET body would have, for example 7 for "[1,2,3]".
  EXPECT_EQ(header_or(head, "content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(header_or(head, "content-type"), "application/json");
  // Other answers leave the length to the transport.
  EXPECT_EQ(header_or(get, "content-length"), "(none)");
}

// One path segment to place in the {id} position, with the decoded text the handler is expected to
// see.
struct PathCase {
  const char* name;
  std::string segment;
  int status;
  std::string text;  // decoded text the handler receives
};

// The cases expect %XX escapes of either case to be decoded, '+' and broken escapes to stay as
// written, and a result that is not valid UTF-8 to be refused with 400 before any handler runs.
TEST_F(RouterTest, PathParameterIsPercentDecodedUtf8) {
  const std::vector<PathCase> cases = {
      {"%20 is a space", "a%20b", 200, "a b"},
      {"plus stays a plus", "a+b", 200, "a+b"},
      {"encoded slash is text, not a separator", "a%2Fb", 200, "a/b"},
      {"lower-case hex", "%c3%a9t%C3%A9", 200, "\xC3\xA9t\xC3\xA9"},
      {"malformed escapes stay", "100%-%zz%4", 200, "100%-%zz%4"},
      {"escaped percent", "100%25", 200, "100%"},
      {"invalid UTF-8 is refused", "%FF", 400, ""},
      {"truncated UTF-8 is refused", "a%C3", 400, ""},
      {"encoded NUL is text", "a%00b", 200, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // The segment becomes {id} of the analysis route, which echoes it back as "id".
    HttpResponse response = Send(HttpMethod::Get, "/api/v1/sessions/" + c.segment + "/analysis");
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Hits(), std::vector<std::string>{"analysis"}) << c.name;
      // value_or(Json()) keeps a body that fails to parse from aborting the loop; it simply fails
      // the comparison.
      EXPECT_EQ(parse_json(response.body).value_or(Json())["id"], c.text) << c.name;
    } else {
      // A refused parameter means the handler never ran, and the refusal is still sent as JSON.
      EXPECT_TRUE(Hits().empty()) << c.name;
      EXPECT_EQ(header_or(response, "content-type"), "application/json") << c.name;
    }
  }
}

// One handler gives both answers: the Rejection for "gone", its plain Json answer for anything
// else.
TEST_F(RouterTest, AHandlerRefusesWithItsOwnStatusAndBody) {
  HttpResponse gone = Send(HttpMethod::Get, "/api/v1/refusing/gone");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, R"({"error":"session gone","id":"gone"})");
  EXPECT_EQ(header_or(gone, "content-type"), "application/json");
  HttpResponse here = Send(HttpMethod::Get, "/api/v1/refusing/here");
  EXPECT_EQ(here.status, 200);
  EXPECT_EQ(here.body, R"({"id":"here"})");
  // Both requests reached the handler; the 409 comes from the handler itself, not from the router.
  EXPECT_EQ(Hits(), (std::vector<std::string>{"refusing", "refusing"}));
}

// A target with its query, the status expected and the exact body, either the echoed values or the
// error.
struct TypedQueryCase {
  const char* target;
  int status;
  std::string body;
};

// 18446744073709551615 is the largest value a uint64 can hold and is accepted; one more, a sign, a
// decimal point or an empty value is refused.
TEST_F(RouterTest, TypedQueryFieldsReachTheHandlerAsValuesOrAreRefused) {
  const TypedQueryCase cases[] = {
      {"/api/v1/paged", 200, R"({"limit":null,"verbose":null})"},
      {"/api/v1/paged?limit=5", 200, R"({"limit":5,"verbose":null})"},
      {"/api/v1/paged?limit=0&verbose=true", 200, R"({"limit":0,"verbose":true})"},
      {"/api/v1/paged?verbose=false&other=x", 200, R"({"limit":null,"verbose":false})"},
      {"/api/v1/paged?limit=18446744073709551615", 200, R"({"limit":18446744073709551615,"verbose":null})"},
      {"/api/v1/paged?limit=x", 400, R"({"error":"invalid query string: field `limit` must be an unsigned integer"})"},
      {"/api/v1/paged?limit=", 400, R"({"error":"invalid query string: field `limit` must be an unsigned integer"})"},
      {"/api/v1/paged?limit=-1", 400, R"({"error":"invalid query string: field `limit` must be an unsigned integer"})"},
      {"/api/v1/paged?limit=%2B5", 400, R"({"error":"invalid query string: field `limit` must be an unsigned integer"})"},
      {"/api/v1/paged?limit=5.0", 400, R"({"error":"invalid query string: field `limit` must be an unsigned integer"})"},
      {"/api/v1/paged?limit=18446744073709551616", 400,
       R"({"error":"invalid query string: field `limit` must be an unsigned integer"})"},
      {"/api/v1/paged?verbose=1", 400, R"({"error":"invalid query string: field `verbose` must be true or false"})"},
      {"/api/v1/paged?verbose=TRUE", 400, R"({"error":"invalid query string: field `verbose` must be true or false"})"},
      {"/api/v1/paged?limit=1&limit=2", 400, R"({"error":"invalid query string: duplicate field `limit`"})"},
  };
  for (const auto& c : cases) {
    HttpResponse response = Send(HttpMethod::Get, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    // Exactly one handler run on success and none on refusal, so a refused query never reaches the
    // handler.
    EXPECT_EQ(Hits().size(), c.status == 200 ? 1u : 0u) << c.target;
  }
}

// A POST to a JsonBody route; a content_type of nullopt means no Content-Type header is sent.
struct BodyCase {
  const char* name;
  std::optional<std::string> content_type;
  std::string body;
  int status;
};

// The cases expect a JSON media type first (415 otherwise), then the size limit (413), then
// syntax, UTF-8 and nesting depth (400).
TEST_F(RouterTest, JsonBodyNeedsJsonTypeSizeAndSyntax) {
  // 256 nested arrays are accepted and 257 are refused, which puts the depth limit at 256.
  std::string nested_256 = std::string(256, '[') + std::string(256, ']');
  std::string nested_257 = std::string(257, '[') + std::string(257, ']');
  // Exactly the limit, and one byte more: a JSON text of that many bytes.
  std::string at_limit = "\"" + std::string(kJsonBodyLimit - 2, 'a') + "\"";
  // One letter more than at_limit, so the body is kJsonBodyLimit + 1 bytes.
  std::string over_limit = "\"" + std::string(kJsonBodyLimit - 1, 'a') + "\"";
  // Pins the limit at 2 MiB (2 × 1024 × 1024 bytes).
  ASSERT_EQ(at_limit.size(), 2'097'152u);
  const std::vector<BodyCase> cases = {
      {"application/json", "application/json", R"({"a":1})", 200},
      {"with a charset parameter", "application/json; charset=utf-8", R"({"a":1})", 200},
      {"type in other case", "Application/JSON", "[]", 200},
      {"+json suffix", "application/vnd.x+json", "[]", 200},
      {"+json suffix on another type", "text/x+json; v=1", "[]", 200},
      {"plain text", "text/plain", "{}", 415},
      {"no content type", std::nullopt, "{}", 415},
      {"json as a prefix only", "application/jsonx", "{}", 415},
      {"bare suffix", "application/+json", "{}", 415},
      {"text/json is not application/json", "text/json", "{}", 415},
      {"any JSON value", "application/json", "\"text\"", 200},
      {"invalid JSON", "application/json", "{", 400},
      {"empty body", "application/json", "", 400},
      {"trailing text", "application/json", "{} {}", 400},
      {"invalid UTF-8 in a string", "application/json", "\"\xFF\"", 400},
      {"nesting of 256 levels", "application/json", nested_256, 200},
      {"nesting of 257 levels", "application/json", nested_257, 400},
      {"2 MiB of open brackets", "application/json", std::string(kJsonBodyLimit, '['), 400},
      {"body of exactly the limit", "application/json", at_limit, 200},
      {"one byte over the limit", "application/json", over_limit, 413},
      {"type is checked before size", "text/plain", over_limit, 415},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // Adds the header only when the case gives one, so the nullopt case sends no Content-Type at
    // all.
    if (c.content_type) headers["content-type"] = *c.content_type;
    HttpResponse response = Send(HttpMethod::Post, "/api/v1/skills/compose", headers, c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(Hits().size(), c.status == 200 ? 1u : 0u) << c.name;
    if (c.status == 200) {
      // The compose handler echoes its body, so comparing parsed values checks the whole round
      // trip without depending on spacing.
      EXPECT_EQ(parse_json(response.body), parse_json(c.body)) << c.name;
    } else {
      // Every refusal, whatever its status, must be a JSON object with an "error" member.
      auto refusal = parse_json(response.body);
      ASSERT_TRUE(refusal && refusal->contains("error")) << c.name << ": " << response.body;
    }
  }
}

// A handler's inputs are extracted in the order of its parameters, and a refusal stops before any
// later input or the handler itself.
TEST_F(RouterTest, InputsAreExtractedInOrderAndStateIsShared) {
  // The path parameter is refused before the body is looked at.
  HttpResponse bad_path = Send(HttpMethod::Post, "/api/v1/cloud/providers/%FF/configure",
                               {{"content-type", "text/plain"}}, "x");
  EXPECT_EQ(bad_path.status, 400);
  // With a valid path the same body is refused for its type.
  HttpResponse bad_body = Send(HttpMethod::Post, "/api/v1/cloud/providers/aws/configure",
                               {{"content-type", "text/plain"}}, "x");
  EXPECT_EQ(bad_body.status, 415);
  // Neither refused request ran the handler.
  EXPECT_TRUE(Hits().empty());

  HttpResponse ingest = PostJson("/api/v1/ingest/event", R"({"hookName":"Stop"})");
  EXPECT_EQ(ingest.status, 200);
  EXPECT_EQ(ingest.body, R"({"received":{"hookName":"Stop"}})");
  // "ingest" rather than "ingest with another store" shows that the SessionStore parameter is the
  // store given to the router's state.
  EXPECT_EQ(Hits(), std::vector<std::string>{"ingest"});

  // A route that reads nothing takes any body.
  HttpResponse create = Send(HttpMethod::Post, "/api/v1/sessions", {{"content-type", "text/plain"}}, "{{{");
  EXPECT_EQ(create.status, 200);
  EXPECT_EQ(Hits(), std::vector<std::string>{"create_session"});
}

// A target for the map route or the record route, with the body expected on success.
struct QueryCase {
  const char* name;
  std::string target;
  int status;
  std::string body;  // "" when refused
};

// The map cases expect '+' and %20 both to become spaces and an escaped '=' or '&' to stay in the
// text; the record cases expect a duplicate known key to be refused.
TEST_F(RouterTest, QueryMapAndQueryRecord) {
  const std::vector<QueryCase> cases = {
      {"map: no query", "/api/v1/compliance/checklist", 200, "{}"},
      {"map: empty query", "/api/v1/compliance/checklist?", 200, "{}"},
      {"map: later key wins", "/api/v1/compliance/checklist?a=1&b=2&a=3", 200, R"({"a":"3","b":"2"})"},
      {"map: plus and %20 are spaces", "/api/v1/compliance/checklist?q=a+b%20c", 200, R"({"q":"a b c"})"},
      {"map: key without value", "/api/v1/compliance/checklist?flag&&x=", 200, R"({"flag":"","x":""})"},
      {"map: encoded separators are text", "/api/v1/compliance/checklist?k%3D=%26", 200, R"({"k=":"&"})"},
      {"map: invalid UTF-8", "/api/v1/compliance/checklist?q=%FF", 400, ""},
      {"record: no query", "/api/v1/compliance/report", 200, R"({"framework":null,"session_id":null})"},
      {"record: both keys", "/api/v1/compliance/report?framework=soc2&session_id=s%201", 200,
       R"({"framework":"soc2","session_id":"s 1"})"},
      {"record: unknown keys ignored, even twice", "/api/v1/compliance/report?x=1&x=2&framework=gdpr", 200,
       R"({"framework":"gdpr","session_id":null})"},
      {"record: a key twice is refused", "/api/v1/compliance/report?framework=a&framework=b", 400, ""},
      {"record: invalid UTF-8", "/api/v1/compliance/report?framework=%C3", 400, ""},
  };
  // The refused cases give no body here; the exact error message for a duplicate is checked once
  // after the loop.
  for (const auto& c : cases) {
    HttpResponse response = Send(HttpMethod::Get, c.target);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(Hits().size(), c.status == 200 ? 1u : 0u) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body) << c.name;
    }
  }
  // The record refusal names the duplicated field in its message.
  EXPECT_EQ(Send(HttpMethod::Get, "/api/v1/compliance/report?framework=a&framework=b").body,
            R"({"error":"invalid query string: duplicate field `framework`"})");
}

// A throwing handler and a suspending one, in a single fixture.
TEST_F(RouterTest, FaultsAndWaitingHandlers) {
  HttpResponse boom = Send(HttpMethod::Get, "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"error":"internal error"})");

  HttpResponse waited = Send(HttpMethod::Get, "/api/v1/waits/a%20b");
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.body, R"({"id":"a b"})");
  // The bad parameter is refused before the coroutine starts, so it records nothing and only
  // "boom" and "waits" are in the log.
  HttpResponse refused = Send(HttpMethod::Get, "/api/v1/waits/%FF");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Hits(), (std::vector<std::string>{"boom", "waits"}));
}

// One request with extra headers, the status expected, the Access-Control-Allow-Origin value
// expected, and whether a handler may run.
struct OriginCase {
  const char* name;
  HttpMethod method;
  std::string path;
  std::map<std::string, std::string> headers;
  int status;
  std::string allow_origin;  // "(none)" when the answer names no origin
  bool handler_runs;
};

// The cases expect a request without Origin to need only an allowed Host, a request with Origin to
// need an allowed Origin as well, and a refused one to get 403 before any handler, including
// preflights.
TEST_F(RouterTest, OnlyOwnHostsAndOriginsAreServed) {
  const std::string own = "http://127.0.0.1:3000";
  const std::string own_name = "http://localhost:3000";
  const std::vector<OriginCase> cases = {
      {"no Origin (hook scripts, curl)", HttpMethod::Get, "/api/v1/sessions", {}, 200, "(none)", true},
      {"Host localhost", HttpMethod::Get, "/api/v1/sessions", {{"host", "localhost:3000"}}, 200, "(none)", true},
      {"Host in upper case", HttpMethod::Get, "/api/v1/sessions", {{"host", "LOCALHOST:3000"}}, 200, "(none)",
       true},
      {"own origin gets headers", HttpMethod::Get, "/api/v1/sessions", {{"origin", own}}, 200, own, true},
      {"own name origin", HttpMethod::Post, "/api/v1/sessions", {{"origin", own_name}}, 200, own_name, true},
      {"own origin, on a 405", HttpMethod::Put, "/api/v1/sessions", {{"origin", own}}, 405, own, false},
      {"own origin, on the fallback", HttpMethod::Get, "/elsewhere", {{"origin", own}}, 200, own, true},
      {"foreign Host (DNS rebinding)", HttpMethod::Get, "/api/v1/sessions", {{"host", "evil.example:3000"}}, 403,
       "(none)", false},
      {"own address, other port", HttpMethod::Get, "/api/v1/sessions", {{"host", "127.0.0.1:3001"}}, 403,
       "(none)", false},
      {"no Host", HttpMethod::Get, "/api/v1/sessions", {{"host", ""}}, 403, "(none)", false},
      {"Host without port", HttpMethod::Get, "/api/v1/sessions", {{"host", "127.0.0.1"}}, 403, "(none)", false},
      {"foreign origin", HttpMethod::Get, "/api/v1/sessions", {{"origin", "http://evil.example"}}, 403, "(none)",
       false},
      {"foreign origin, simple POST", HttpMethod::Post, "/api/v1/sessions", {{"origin", "http://evil.example"}},
       403, "(none)", false},
      {"another local service", HttpMethod::Get, "/api/v1/sessions", {{"origin", "http://127.0.0.1:8080"}}, 403,
       "(none)", false},
      {"opaque origin", HttpMethod::Get, "/api/v1/sessions", {{"origin", "null"}}, 403, "(none)", false},
      {"https on the own address", HttpMethod::Get, "/api/v1/sessions", {{"origin", "https://127.0.0.1:3000"}},
       403, "(none)", false},
      {"own preflight", HttpMethod::Options, "/api/v1/ingest/event",
       {{"origin", own}, {"access-control-request-method", "POST"}}, 200, own, false},
      {"foreign preflight", HttpMethod::Options, "/api/v1/ingest/event",
       {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}}, 403, "(none)", false},
      {"OPTIONS without Origin", HttpMethod::Options, "/anything", {}, 200, "(none)", false},
      {"OPTIONS to a foreign Host", HttpMethod::Options, "/api/v1/ingest/event",
       {{"origin", own}, {"host", "evil.example"}}, 403, "(none)", false},
  };
  for (const auto& c : cases) {
    // Headers in the case map are added to the defaults of Send, so a "host" entry replaces the
    // own Host.
    HttpResponse response = Send(c.method, c.path, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(header_or(response, "access-control-allow-origin"), c.allow_origin) << c.name;
    EXPECT_EQ(Hits().empty(), !c.handler_runs) << c.name;
    // Every answer, refused or not, lists the three request headers it varies on.
    EXPECT_EQ(header_or(response, "vary"),
              "origin, access-control-request-method, access-control-request-headers")
        << c.name;
    // A 403 names which check refused it, the host or the origin.
    if (c.status == 403) {
      EXPECT_TRUE(response.body == R"({"error":"host not allowed"})" ||
                  response.body == R"({"error":"origin not allowed"})")
          << c.name << ": " << response.body;
    }
    // An answered OPTIONS has an empty body; it allows any method and header only when it also
    // names an allowed origin.
    if (c.method == HttpMethod::Options && c.status == 200) {
      EXPECT_EQ(response.body, "") << c.name;
      std::string expected = c.allow_origin == "(none)" ? "(none)" : "*";
      EXPECT_EQ(header_or(response, "access-control-allow-methods"), expected) << c.name;
      EXPECT_EQ(header_or(response, "access-control-allow-headers"), expected) << c.name;
    } else if (c.allow_origin != "(none)") {
      EXPECT_EQ(header_or(response, "access-control-expose-headers"), "*") << c.name;
    }
  }
}

// A Host or Origin text and whether the policy is expected to accept it.
struct PolicyCase {
  const char* name;
  std::string text;
  bool allowed;
};

// The extra list is split on commas; the cases expect entries to be trimmed and case-folded, a
// scheme and trailing slash to be stripped, and empty or malformed entries to be skipped.
TEST(OriginPolicy, ExtraHostsFromTheEnvironmentList) {
  OriginPolicy policy =
      OriginPolicy::for_port(3000, " tunnel.example , Other.Example:8443,https://proxy.example/,,bad host");
  const std::vector<PolicyCase> hosts = {
      {"own address", "127.0.0.1:3000", true},
      {"extra host without port", "tunnel.example", true},
      {"extra host on any port", "tunnel.example:1234", true},
      {"extra host, case folded", "TUNNEL.example", true},
      {"extra host with its port", "other.example:8443", true},
      {"extra host, other port", "other.example:9", false},
      {"scheme and slash stripped from the entry", "proxy.example", true},
      {"suffix of an extra host", "evil-tunnel.example", false},
      {"extra host as a prefix", "tunnel.example.evil", false},
      {"leading zeros name the same port", "127.0.0.1:03000", true},
      {"user part", "evil@127.0.0.1:3000", false},
      {"IPv6 loopback is not the listener", "[::1]:3000", false},
      {"empty", "", false},
  };
  // Extra hosts are matched as whole names, so a longer name with one of them as prefix or suffix
  // is refused.
  for (const auto& c : hosts) EXPECT_EQ(policy.host_allowed(c.text), c.allowed) << c.name;

  const std::vector<PolicyCase> origins = {
      {"tunnel over https", "https://tunnel.example", true},
      {"tunnel over http", "http://tunnel.example", true},
      {"own origin", "http://127.0.0.1:3000", true},
      {"scheme in upper case", "HTTP://localhost:3000", true},
      {"own address over https", "https://localhost:3000", false},
      {"origin with a path", "http://127.0.0.1:3000/x", false},
      {"other scheme", "file://", false},
      {"null", "null", false},
  };
  // An extra host is accepted over http and https, the own address only over http, as the cases
  // show.
  for (const auto& c : origins) EXPECT_EQ(policy.origin_allowed(c.text), c.allowed) << c.name;
}

// On port 80 the Host may leave out the port, and an origin without a port stands for port 80.
TEST(OriginPolicy, DefaultPortNeedsNoPortInHost) {
  OriginPolicy policy = OriginPolicy::for_port(80);
  EXPECT_TRUE(policy.host_allowed("localhost"));
  EXPECT_TRUE(policy.host_allowed("localhost:80"));
  EXPECT_TRUE(policy.origin_allowed("http://127.0.0.1"));
  EXPECT_FALSE(policy.host_allowed("localhost:8080"));
}

// setenv changes the whole test process, so the variable is removed again before the last two
// checks.
TEST(OriginPolicy, ReadsTheEnvironment) {
  ASSERT_EQ(setenv(kAllowedHostsVariable, "tunnel.example", 1), 0);
  EXPECT_TRUE(OriginPolicy::from_environment(4000).host_allowed("tunnel.example"));
  ASSERT_EQ(unsetenv(kAllowedHostsVariable), 0);
  // With the variable unset, the extra host is gone while the own host on the given port stays
  // allowed.
  EXPECT_FALSE(OriginPolicy::from_environment(4000).host_allowed("tunnel.example"));
  EXPECT_TRUE(OriginPolicy::from_environment(4000).host_allowed("localhost:4000"));
}

// Router(nullptr): no state is needed just to register routes and catch faults in them.
TEST(RouterTable, RegistrationFaultsAreCaught) {
  Router router(nullptr);
  auto with_id = [](PathText) { return Json(); };
  auto plain = [] { return Json(); };
  router.get("/a/{id}", with_id);
  // The same method and path twice is refused.
  EXPECT_THROW(router.get("/a/{id}", with_id), std::logic_error);
  // A parameter name that differs from the one already on that path is refused, even for another
  // method.
  EXPECT_THROW(router.del("/a/{name}", with_id), std::logic_error);
  // A parameter must fill a whole segment; text before the brace is refused.
  EXPECT_THROW(router.get("/a/x{id}", plain), std::logic_error);
  // A path must begin with '/'.
  EXPECT_THROW(router.get("relative", plain), std::logic_error);
  // Another method on the same path with the same parameter name is accepted.
  EXPECT_NO_THROW(router.del("/a/{id}", with_id));
}

// The number of path parameters in the route must match the PathText parameters of the handler,
// whether it returns a value or a coroutine.
TEST(RouterTable, PathParametersOfRouteAndHandlerMustAgreeAtRegistration) {
  Router router(nullptr);
  // A handler that wants a path text on a path without a parameter, and one
  // that ignores the parameter its path has.
  EXPECT_THROW(router.put("/api/v1/export/configs", [](PathText, JsonBody) { return Json(); }), std::logic_error);
  EXPECT_THROW(router.get("/api/v1/sessions/{id}", [] { return Json(); }), std::logic_error);
  EXPECT_THROW(router.post("/api/v1/meta/edits/{id}/accept", [](JsonBody) { return Json(); }), std::logic_error);
  auto coroutine = [](PathText) -> boost::asio::awaitable<Json> { co_return Json(); };
  EXPECT_THROW(router.get("/api/v1/waits", coroutine), std::logic_error);
  EXPECT_NO_THROW(router.get("/api/v1/waits/{id}", coroutine));
  // Only the accepted registration is listed, so each refused one left the table unchanged.
  EXPECT_TRUE(router.routes() == (std::vector<std::pair<HttpMethod, std::string>>{
                                     {HttpMethod::Get, "/api/v1/waits/{id}"}}));
}

// Every (method, path) the system serves, each once.
TEST(RouterTable, CreateRouterRegistersExactlyTheRouteTable) {
  using Routes = std::multiset<std::pair<std::string, std::string>>;
  // A multiset, so a route registered twice would show as an extra entry instead of folding into
  // one.
  const Routes table = {
    {"GET", "/api/v1/health"},
    {"GET", "/api/v1/status"},
    {"GET", "/api/v1/health/readiness"},
    {"GET", "/api/v1/sessions"},
    {"POST", "/api/v1/sessions"},
    {"GET", "/api/v1/sessions/{id}"},
    {"DELETE", "/api/v1/sessions/{id}"},
    {"GET", "/api/v1/sessions/"},
    {"DELETE", "/api/v1/sessions/"},
    {"GET", "/api/v1/sessions/{id}/stream"},
    {"GET", "/api/v1/sessions/{id}/analysis"},
    {"GET", "/api/v1/sessions/{id}/checkpoints"},
    {"POST", "/api/v1/sessions/{id}/pause"},
    {"POST", "/api/v1/sessions/{id}/resume"},
    {"GET", "/api/v1/sessions/{id}/audit"},
    {"GET", "/api/v1/sessions/{id}/audit/report"},
    {"GET", "/api/v1/sessions/{id}/audit/export"},
    {"GET", "/api/v1/sessions/{id}/audit/replay"},
    {"GET", "/api/v1/harness"},
    {"PUT", "/api/v1/harness"},
    {"GET", "/api/v1/harness/versions"},
    {"GET", "/api/v1/harness/detectors/efficacy"},
    {"GET", "/api/v1/harness/strategies/efficacy"},
    {"GET", "/api/v1/compliance/frameworks"},
    {"GET", "/api/v1/compliance/report"},
    {"POST", "/api/v1/compliance/report"},
    {"GET", "/api/v1/compliance/checklist"},
    {"GET", "/api/v1/skills"},
    {"GET", "/api/v1/skills/{name}"},
    {"POST", "/api/v1/skills/compose"},
    {"POST", "/api/v1/skills/validate"},
    {"POST", "/api/v1/skills/scaffold"},
    {"GET", "/api/v1/mcp/servers"},
    {"POST", "/api/v1/mcp/servers"},
    {"DELETE", "/api/v1/mcp/servers/{name}"},
    {"GET", "/api/v1/mcp/discover"},
    {"GET", "/api/v1/mcp/gateway"},
    {"POST", "/api/v1/mcp/gateway"},
    {"GET", "/api/v1/mcp/server"},
    {"POST", "/api/v1/mcp/server"},
    {"GET", "/api/v1/mcp/server/tools"},
    {"GET", "/api/v1/mcp/server/resources"},
    {"GET", "/api/v1/auth/config"},
    {"PUT", "/api/v1/auth/config"},
    {"GET", "/api/v1/auth/status"},
    {"GET", "/api/v1/auth/users"},
    {"POST", "/api/v1/auth/users"},
    {"DELETE", "/api/v1/auth/users/{email}"},
    {"POST", "/api/v1/auth/test"},
    {"GET", "/api/v1/export/configs"},
    {"PUT", "/api/v1/export/configs"},
    {"POST", "/api/v1/export/test/{target}"},
    {"POST", "/api/v1/export/trigger"},
    {"GET", "/api/v1/export/alerting"},
    {"PUT", "/api/v1/export/alerting"},
    {"GET", "/api/v1/marketplace/search"},
    {"GET", "/api/v1/marketplace/plugins/{name}"},
    {"DELETE", "/api/v1/marketplace/plugins/{name}"},
    {"GET", "/api/v1/marketplace/installed"},
    {"POST", "/api/v1/marketplace/install"},
    {"POST", "/api/v1/marketplace/publish"},
    {"GET", "/api/v1/cloud/providers"},
    {"POST", "/api/v1/cloud/providers/{provider}/configure"},
    {"GET", "/api/v1/cloud/providers/{provider}/status"},
    {"POST", "/api/v1/cloud/deploy"},
    {"GET", "/api/v1/analytics/overview"},
    {"GET", "/api/v1/analytics/tokens"},
    {"GET", "/api/v1/analytics/costs"},
    {"GET", "/api/v1/analytics/interventions"},
    {"GET", "/api/v1/analytics/health"},
    {"POST", "/api/v1/meta/improve"},
    {"GET", "/api/v1/meta/weaknesses"},
    {"GET", "/api/v1/meta/edits"},
    {"POST", "/api/v1/meta/edits/{id}/accept"},
    {"POST", "/api/v1/meta/edits/{id}/reject"},
    {"GET", "/api/v1/meta/ab-tests"},
    {"GET", "/api/v1/admin/keys"},
    {"POST", "/api/v1/admin/keys"},
    {"DELETE", "/api/v1/admin/keys/{id}"},
    {"GET", "/api/v1/admin/quotas"},
    {"PUT", "/api/v1/admin/quotas"},
    {"POST", "/api/v1/ingest/event"},
    {"POST", "/api/v1/ingest/transcript"},
    {"GET", "/api/v1/agents/status"},
    {"POST", "/api/v1/ingest/batch"},
    {"GET", "/api/v1/ingest/status"},
    {"GET", "/ws"},
    {"GET", "/style.css"},
    {"GET", "/app.js"},
    {"GET", "/"},
  };

  // The real table, built over a fresh store.
  Router router = create_router(SessionStore());
  Routes registered;
  // http_method_text gives the method names written in the table, such as "GET".
  for (const auto& [method, path] : router.routes()) registered.emplace(http_method_text(method), path);
  EXPECT_EQ(registered, table);
  // create_router must also give the router its state, with the harness configuration set.
  ASSERT_NE(router.state(), nullptr);
  EXPECT_NE(router.state()->harness_config, nullptr);
}

}  // namespace
}  // namespace morva::server
