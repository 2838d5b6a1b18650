// The two status answers over a store built in code: the monitor's totals and
// one row per agent type, the well-known agents listed before they are seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_to_completion.h"
#include "ingest/status.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"
#include "morva/model/json.h"
#include "support/map_rows.h"

namespace morva::server {
namespace {

namespace ev = morva::events;

// A fixed creation time for every added session; it shows in last_seen as
// "2025-01-02T03:04:05+00:00".
const Timestamp kCreated = Timestamp::from_civil(2025, 1, 2, 3, 4, 5);

// A SessionMap filled in code with no server around it; each answer is computed afresh from
// rows_of(map_) at the time of the call.
class Store {
 public:
  // Puts a session of the given type, status and task with created_at set to kCreated. It returns
  // the stored session, so a test can change its fields and later answers reflect the change.
  Session& add(const std::string& id, const std::string& agent_type,
               SessionStatus status = SessionStatus::Pending,
               const std::string& task = "refactor the parser") {
    Session session = Session::create(id, task, agent_type, agent_type);
    session.status = status;
    session.created_at = kCreated;
    SessionStore::put(map_, std::move(session));
    return map_.at(id);
  }
  Json ingest() const { return ingest_status(testing::rows_of(map_)); }
  Json agents() const { return agents_status(testing::rows_of(map_)); }
  // The agents answer's row of one type.
  Json row(const std::string& agent_type) const {
    const Json answer = agents();
    for (const Json& row : answer["agents"]) {
      if (row["agent_type"] == agent_type) return row;
    }
    return Json();
  }

 private:
  SessionMap map_;
};

// The exact compact row of a known agent with no sessions: zero counts, null last_seen and
// "not_detected".
std::string unseen(const std::string& agent_type) {
  return R"({"active_sessions":0,"agent_type":")" + agent_type +
         R"(","last_seen":null,"session_count":0,"status":"not_detected"})";
}

// With no sessions every total is zero and the message is the waiting text, yet the agents answer
// still lists every known name.
TEST(IngestStatus, AnEmptyStoreWaitsAndListsTheElevenKnownAgents) {
  Store store;
  EXPECT_EQ(to_json_compact(store.ingest()),
            R"({"activeSessions":0,"autoCreatedSessions":0,"message":"Waiting for agent activity...",)"
            R"("status":"ok","totalDetections":0,"totalEventsInRing":0,"totalInterventions":0,)"
            R"("totalObservations":0,"totalSessions":0})");
  std::string rows;
  // The names go in alphabetical order, the order in which the answer gives the rows.
  for (const char* name : {"aider", "antigravity", "autogen", "claude-code", "cline", "copilot",
                           "crewai", "cursor", "devin", "langgraph", "windsurf"}) {
    if (!rows.empty()) rows += ',';
    rows += unseen(name);
  }
  EXPECT_EQ(to_json_compact(store.agents()),
            R"({"agents":[)" + rows + R"(],"total_agent_types_detected":0})");
}

// Only Running sessions are active; Paused, Completed, Pending, Failed and Cancelled ones count in
// totalSessions alone.
TEST(IngestStatus, TheMessageCountsRunningSessionsOnly) {
  struct Case {
    std::vector<SessionStatus> statuses;
    std::uint64_t active;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{SessionStatus::Running, SessionStatus::Running}, 2, "2 agent(s) being monitored"},
      {{SessionStatus::Paused, SessionStatus::Completed}, 0, "Waiting for agent activity..."},
      {{SessionStatus::Pending, SessionStatus::Running, SessionStatus::Failed,
        SessionStatus::Cancelled},
       1, "1 agent(s) being monitored"},
  };
  for (const Case& c : cases) {
    Store store;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      store.add(std::to_string(i), "claude-code", c.statuses[i]);
    }
    Json answer = store.ingest();
    EXPECT_EQ(answer["activeSessions"], c.active) << c.message;
    EXPECT_EQ(answer["totalSessions"], c.statuses.size()) << c.message;
    EXPECT_EQ(answer["message"], c.message);
  }
}

// Worked totals: events 2 + 1 = 3 from the kept lists (event_count 1500 is ignored), observations
// 3 + 1 = 4, detections 1 and interventions 2. Only "live" counts as auto-created.
TEST(IngestStatus, TotalsSumTheKeptListsAndAutoCreatedSessionsByTheirTask) {
  Store store;
  Session& live = store.add("live", "claude-code", SessionStatus::Running, "(live agent session)");
  live.events.push_back(ev::OutputDelta{"a", "x", kCreated});
  live.events.push_back(ev::OutputDelta{"a", "y", kCreated});
  live.event_count = 1500;  // more than were kept: the kept events count
  live.observations = {Json::object(), Json::object(), Json::object()};
  live.detections = {Json::object()};
  live.interventions = {Json::object(), Json::object()};
  // An empty task is not the placeholder, so this session is not auto-created.
  Session& other = store.add("other", "solo", SessionStatus::Completed, "");
  other.events.push_back(ev::OutputDelta{"a", "z", kCreated});
  other.observations = {Json::object()};
  other.strategy_results = {Json::object()};  // not among the totals
  // The leading space makes the task differ from "(live agent session)", so it is not counted; the
  // match must be exact.
  store.add("spaced", "solo", SessionStatus::Pending, " (live agent session)");

  Json answer = store.ingest();
  EXPECT_EQ(answer["totalEventsInRing"], 3);
  EXPECT_EQ(answer["totalObservations"], 4);
  EXPECT_EQ(answer["totalDetections"], 1);
  EXPECT_EQ(answer["totalInterventions"], 2);
  EXPECT_EQ(answer["autoCreatedSessions"], 1);
  // Only "live" is Running; "spaced" is Pending and "other" is Completed.
  EXPECT_EQ(answer["message"], "1 agent(s) being monitored");

  // A prompt replaced the placeholder task: no longer auto-created.
  live.task = "fix the failing parser test";
  // The count is taken from each session's current task on every call.
  EXPECT_EQ(store.ingest()["autoCreatedSessions"], 0);
}

// There are 13 rows: the eleven known types plus "solo" and "openai-swarm", since claude-code is
// already among the known ones. Three types have sessions.
TEST(IngestStatus, OneRowPerAgentTypeBesideTheKnownOnes) {
  Store store;
  store.add("a", "claude-code", SessionStatus::Running);
  store.add("b", "claude-code", SessionStatus::Completed);
  store.add("c", "claude-code", SessionStatus::Paused);
  store.add("d", "solo");
  store.add("e", "openai-swarm", SessionStatus::Running);

  Json answer = store.agents();
  EXPECT_EQ(answer["agents"].size(), 13u);
  EXPECT_EQ(answer["total_agent_types_detected"], 3);
  Json claude = store.row("claude-code");
  EXPECT_EQ(claude["session_count"], 3);
  // Of the three claude-code sessions only "a" is Running; the Completed and Paused ones still
  // count in session_count.
  EXPECT_EQ(claude["active_sessions"], 1);
  EXPECT_EQ(claude["status"], "connected");
  // No completion time is set, so last_seen is the creation time.
  EXPECT_EQ(claude["last_seen"], "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(to_json_compact(store.row("openai-swarm")),
            R"({"active_sessions":1,"agent_type":"openai-swarm","last_seen":"2025-01-02T03:04:05+00:00",)"
            R"("session_count":1,"status":"connected"})");
  EXPECT_EQ(store.row("solo")["session_count"], 1);
  // The ten other known names keep their unseen rows.
  for (const char* name : {"cursor", "antigravity", "langgraph", "crewai", "autogen", "aider",
                           "cline", "copilot", "windsurf", "devin"}) {
    EXPECT_EQ(to_json_compact(store.row(name)), unseen(name));
  }
}

// last_seen takes completed_at when it is set, else created_at. Fractions print in whole groups of
// three digits: 500 ms as .500, 123456 µs as .123456, 1 ns as all nine digits, and no fraction
// when it is zero.
TEST(IngestStatus, LastSeenIsTheCompletionElseTheCreationTime) {
  struct Case {
    Timestamp created;
    std::optional<Timestamp> completed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kCreated, std::nullopt, "2025-01-02T03:04:05+00:00"},
      {kCreated, Timestamp::from_civil(2025, 1, 2, 4, 0, 0, 500'000'000),
       "2025-01-02T04:00:00.500+00:00"},
      {Timestamp::from_civil(2025, 1, 2, 3, 4, 5, 123'456'000), std::nullopt,
       "2025-01-02T03:04:05.123456+00:00"},
      {Timestamp::from_civil(2025, 1, 2, 3, 4, 5, 1), std::nullopt,
       "2025-01-02T03:04:05.000000001+00:00"},
  };
  for (const Case& c : cases) {
    Store store;
    Session& session = store.add("s", "cursor", SessionStatus::Completed);
    session.created_at = c.created;
    session.completed_at = c.completed;
    EXPECT_EQ(store.row("cursor")["last_seen"], c.expected);
  }
}

// Both routes answer what the functions give over the store, under its lock.
TEST(IngestStatus, TheRoutesAnswerOverTheServersStore) {
  // The same functions are reached through the real router over a SessionStore, using GET requests
  // with the Host header for port 3000.
  SessionStore store;
  HttpService service(create_router(store), OriginPolicy::for_port(3000));
  // Each route must answer 200 with content-type application/json before its body is compared.
  auto get = [&service](const std::string& path) {
    HttpRequest request = make_request(HttpMethod::Get, path);
    request.headers.add("Host", "127.0.0.1:3000");
    HttpResponse response = handle_blocking(service, std::move(request));
    EXPECT_EQ(response.status, 200) << path;
    const std::string* type = response.headers.find("content-type");
    EXPECT_TRUE(type && *type == "application/json") << path;
    return response.body;
  };
  {
    for (const char* id : {"one", "two"}) {
      // The placeholder task makes both sessions auto-created as well as active, hence the 2s in
      // the status body.
      Session session = Session::create(id, "(live agent session)", "claude-code", "claude-code");
      session.status = SessionStatus::Running;
      session.created_at = kCreated;
      store.put(std::move(session));
    }
  }
  const std::string status = get("/api/v1/ingest/status");
  EXPECT_EQ(status,
            R"({"activeSessions":2,"autoCreatedSessions":2,"message":"2 agent(s) being monitored",)"
            R"("status":"ok","totalDetections":0,"totalEventsInRing":0,"totalInterventions":0,)"
            R"("totalObservations":0,"totalSessions":2})");
  const std::string agents = get("/api/v1/agents/status");
  // The body must equal agents_status over rows read straight from the same store.
  EXPECT_EQ(agents, to_json_compact(agents_status(run_to_completion(read_rows<StatusRow>(store)))));
  // Both sessions fall into one claude-code row, with session_count and active_sessions of 2.
  EXPECT_NE(agents.find(R"({"active_sessions":2,"agent_type":"claude-code","last_seen":"2025-01-02T03:04:05+00:00","session_count":2,"status":"connected"})"),
            std::string::npos)
      << agents;
}

}  // namespace
}  // namespace morva::server
