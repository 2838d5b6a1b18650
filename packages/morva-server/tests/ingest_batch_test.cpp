// Batch ingest: the element road with its differences from single events,
// strategy choice by priority on a test rule set, the size limit, refused
// bodies, and a session deleted while its batch runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ingest/batch.h"
#include "ingest/pipeline.h"
#include "ingest_server.h"
#include "kept_events_support.h"
#include "support/ingest_json.h"

namespace morva::server {
namespace {

using testing::IngestLog;
using testing::IngestServer;
namespace asio = boost::asio;

using testing::run_sync;

using testing::OneFinding;

// A strategy that always answers.
class Answering : public Strategy {
 public:
  // When answers is false the strategy still counts each call in asked but gives no result, which
  // lets a case check that a silent strategy was asked.
  Answering(std::string name, std::uint32_t priority, bool answers = true)
      : name_(std::move(name)), priority_(priority), answers_(answers) {}
  std::string_view name() const override { return name_; }
  std::uint32_t priority() const override { return priority_; }
  // Every call raises asked before the answers check, so asked counts the calls to apply, whether
  // or not it answers; a result carries the strategy's own priority and the reasoning "because "
  // plus its name.
  std::optional<StrategyResult> apply(const Detection&) override {
    ++asked;
    if (!answers_) return std::nullopt;
    return StrategyResult{name_, actions::Nudge{"m", "r"}, priority_, "because " + name_, 0.9};
  }
  std::atomic<int> asked{0};

 private:
  std::string name_;
  std::uint32_t priority_;
  bool answers_;
};

// On the batch road every strategy is asked and one result is kept; the single road below stops at
// the first answer in priority order.
TEST(BatchStrategies, EveryStrategyIsAskedAndTheHighestPriorityKept) {
  struct Case {
    const char* name;
    // Registration order decides ties: with both at 40, "first" was registered and asked first, so
    // it is kept.
    std::vector<std::pair<const char*, std::uint32_t>> strategies;  // registration order
    const char* chosen;
    std::uint32_t priority;
  } const cases[] = {
      {"50 beats 30", {{"low", 30}, {"high", 50}}, "high", 50},
      {"equal priorities keep the first asked", {{"first", 40}, {"second", 40}}, "first", 40},
      {"one silent", {{"silent", 90}, {"speaks", 10}}, "speaks", 10},
  };
  for (const Case& c : cases) {
    HarnessRegistry rules;
    rules.register_detector(std::make_shared<OneFinding>());
    std::vector<std::shared_ptr<Answering>> made;
    for (auto [name, priority] : c.strategies) {
      // Only the name "silent" makes a strategy give no answer, so in the third case the one at 90
      // yields nothing and "speaks" at 10 is chosen.
      made.push_back(std::make_shared<Answering>(name, priority, std::string_view(name) != "silent"));
      rules.register_strategy(made.back());
    }
    SessionStore store;
    store.put(Session::create("s", "(batch)", "solo", "solo"));
    HookEnvelope element;
    element.session_id = "s";
    element.agent_id = "root";
    element.hook_name = "PostToolUse";
    IngestSources sources;
    // One PostToolUse element carrying a ToolCallEnd event goes through OneFinding's detection and
    // every registered strategy; the answer is that element's pipeline summary as JSON.
    const Json summary = run_sync(testing::process_batch_event(store, element, rules,
                                                      events::ToolCallEnd{"root", "Bash", ToolResult{}, Timestamp{}},
                                                      sources));
    // Each strategy is asked exactly once, also those whose result loses to a higher priority.
    for (const auto& strategy : made) EXPECT_EQ(strategy->asked.load(), 1) << c.name;
    // The batch road's strategy entry carries priority and reasoning; the single road's entry
    // checked at the end has neither.
    const Json expected_strategy = Json::object({{"detection", "loop"},
                                                 {"intervention", R"(Nudge { message: "m", reason: "r" })"},
                                                 {"priority", c.priority},
                                                 {"reasoning", std::string("because ") + c.chosen},
                                                 {"strategy", c.chosen}});
    ASSERT_EQ(summary["strategies"].size(), 1u) << c.name << summary.dump();
    EXPECT_EQ(summary["strategies"][0], expected_strategy) << c.name;
    EXPECT_EQ(summary["interventions"][0],
              Json::object({{"action", R"(Nudge { message: "m", reason: "r" })"}, {"priority", c.priority},
                            {"strategy", c.chosen}}))
        << c.name;
    EXPECT_EQ(summary["detections"][0],
              Json::object({{"category", "loop"}, {"confidence", 0.5}, {"description", "found"},
                            {"severity", "Warning"}}));
    // The read lock is held until the end of this loop pass, while the stored results are checked.
    auto held = store.find("s")->read_blocking();
    const Session& s = *held;
    EXPECT_EQ(s.strategy_results.front(), expected_strategy) << c.name;
    // Detection categories stay empty for a batch element, although its pass found a detection.
    EXPECT_TRUE(s.detection_categories.empty()) << c.name;
    EXPECT_EQ(testing::stored_hook_names(s.events), std::vector<std::string>{"PostToolUse"});
  }

  // Single events take the first answer in priority order and ask no further.
  HarnessRegistry rules;
  auto high = std::make_shared<Answering>("high", 50);
  auto low = std::make_shared<Answering>("low", 30);
  // low is registered before high, so high being the one asked shows the order comes from
  // priority, not from registration.
  rules.register_strategy(low);
  rules.register_strategy(high);
  PipelineSummary summary;
  answer_finding(rules, OneFinding().detect_signals("", {})[0], IngestRoad::Single, summary);
  EXPECT_EQ(high->asked.load(), 1);
  // high answered first, so low is never asked.
  EXPECT_EQ(low->asked.load(), 0);
  EXPECT_EQ(summary.strategies.at(0),
            Json::object({{"detection", "loop"}, {"intervention", R"(Nudge { message: "m", reason: "r" })"},
                          {"strategy", "high"}}));
}

Json element(const std::string& session, const std::string& hook, Json payload = Json::object()) {
  return Json::object({{"sessionId", session}, {"hookName", hook}, {"payload", std::move(payload)}});
}

// agentClass is left out unless given; the answers below then report "default".
Json batch(std::vector<Json> elements, const char* agent_class = nullptr) {
  Json body = Json::object({{"events", std::move(elements)}});
  if (agent_class) body["agentClass"] = agent_class;
  return body;
}

TEST(IngestBatch, ElementsBecomeEventsWithTheBatchDifferences) {
  IngestServer server;
  IngestLog log;
  EXPECT_EQ(to_json_compact(server.PostJson("/api/v1/ingest/batch", batch({}))),
            R"({"agentClass":"default","eventsIngested":0,"eventsReceived":0,"pipeline":[],"status":"ok"})");
  // An events value that is not a list of element objects counts as zero received and creates no
  // session.
  EXPECT_EQ(to_json_compact(server.PostJson("/api/v1/ingest/batch", Json::object({{"events", {{"a", 1}}}}))),
            R"({"agentClass":"default","eventsIngested":0,"eventsReceived":0,"pipeline":[],"status":"ok"})");
  EXPECT_EQ(server.SessionCount(), 0u);

  Json timed = element("b1", "PreToolUse", Json::object({{"tool_input", {{"command", "ls"}}}}));
  // This timestamp is ignored: the stored event carries the conversion time, as the check on the
  // first stored event shows.
  timed["timestamp"] = 1767323045678;
  timed["agentClass"] = "aider";
  Json stop = element("b1", "Stop", Json::object({{"stop_reason", "x"}}));
  // stopsSession completes the session, yet the assertions below show stop_reason stays unset.
  stop["flags"] = Json::object({{"stopsSession", true}});
  Json tool = element("b1", "PostToolUse");
  tool["toolName"] = "Bash";
  const Json answer = server.PostJson(
      "/api/v1/ingest/batch",
      batch({timed, Json(5), element("quiet", "Notification"), tool,
             element("b1", "UserPromptSubmit", Json::object({{"prompt", "later"}})), stop},
            "Claude"));
  EXPECT_EQ(answer["agentClass"], "Claude");
  EXPECT_EQ(answer["eventsReceived"], 6);
  EXPECT_EQ(answer["eventsIngested"], 5);
  ASSERT_EQ(answer["pipeline"].size(), 5u);
  // One pipeline entry per ingested element, each with a health value.
  for (const Json& summary : answer["pipeline"]) EXPECT_FALSE(summary["health"].is_null());

  server.WithSession("b1", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->task, "(batch)");
    EXPECT_EQ(s->agent_type, "claude-code");
    EXPECT_EQ(s->event_count, 4u);
    EXPECT_EQ(testing::stored_hook_names(s->events), (std::vector<std::string>{"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop"}));
    // Batch events carry the time of conversion, never the element's.
    EXPECT_EQ(s->events.front().timestamp(), testing::kTestNow);
    EXPECT_EQ(s->events.front().get_if<events::ToolCallStart>()->agent_id, "root");
    // Only one tool count is kept, under "unknown", although this batch holds a PreToolUse and a
    // PostToolUse named Bash.
    EXPECT_EQ(s->tool_counts, (std::map<std::string, std::uint64_t>{{"unknown", 1}}));
    EXPECT_EQ(s->prompt_history, std::vector<std::string>{"later"});
    EXPECT_EQ(s->status, SessionStatus::Completed);
    EXPECT_FALSE(s->stop_reason.has_value());
    // Watcher outputs and one signal map per event.
    bool has_signal = false;
    // Signal maps are the observations without a "dimension" key; watcher outputs have one.
    for (const Json& item : s->observations) has_signal = has_signal || !item.contains("dimension");
    EXPECT_TRUE(has_signal);
  });
  server.WithSession("unknown", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->event_count, 1u);
    EXPECT_EQ(s->events[0].get_if<events::OutputDelta>()->agent_id, "root");
  });
  server.WithSession("quiet", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->event_count, 0u);
    EXPECT_TRUE(testing::stored_hook_names(s->events).empty());
  });
  // One log line per created session, in order of first appearance, naming the batch's agentClass
  // rather than any element's.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Batch-created session session_id=b1 agent_class=Claude",
                                                   "Batch-created session session_id=unknown agent_class=Claude",
                                                   "Batch-created session session_id=quiet agent_class=Claude"}));

  // A prompt names a new batch session's task; "(batch)" is never replaced.
  server.PostJson("/api/v1/ingest/batch", batch({element("p", "PreToolUse", Json::object({{"prompt", "fix the tests"}}))}));
  // The session's task comes from the first element's prompt instead of "(batch)".
  EXPECT_EQ(server.WithSession("p", [](const Session* s) { return s->task; }), "fix the tests");
}

TEST(IngestBatch, ListsStayBoundedAndHookNamesAlignedAcrossRoutes) {
  IngestServer server;
  std::vector<Json> elements;
  for (int i = 0; i < 1001; ++i) elements.push_back(element("m", "Other", Json::object({{"summary", std::to_string(i)}})));
  server.PostJson("/api/v1/ingest/batch", batch(elements));
  server.WithSession("m", [](const Session* s) {
    EXPECT_EQ(s->event_count, 1001u);
    // event_count counts all 1001 while the stored list keeps the newest 1000, so the front is
    // element 1, not element 0.
    ASSERT_EQ(s->events.size(), 1000u);
    ASSERT_EQ(testing::stored_hook_names(s->events).size(), 1000u);
    EXPECT_EQ(s->events.front().get_if<events::OutputDelta>()->text, "[Other] 1");
    // Observations are bounded too, kept between 200 and 500 after 1001 events.
    EXPECT_LE(s->observations.size(), 500u);
    EXPECT_GT(s->observations.size(), 200u);
  });
  // One single event more: the oldest name goes with the oldest event, so
  // names never outnumber events (else each event would show its
  // predecessor's name).
  server.Event(Json::object({{"sessionId", "m"}, {"hookName", "Stop"}}));
  server.WithSession("m", [](const Session* s) {
    EXPECT_EQ(s->events.size(), 1000u);
    // The single event pushed out the oldest event and its name; 999 names for 1000 events follows
    // from the single route storing no name for its own event.
    EXPECT_EQ(testing::stored_hook_names(s->events).size(), 999u);
    EXPECT_LT(testing::stored_hook_names(s->events).size(), s->events.size());
  });
}

TEST(IngestBatch, AtMostTenThousandElements) {
  IngestServer server;
  // Exactly 10000 elements are accepted; Notifications without text ingest none.
  std::vector<Json> quiet(10'000, element("n", "Notification"));
  Json answer = server.PostJson("/api/v1/ingest/batch", batch(quiet));
  EXPECT_EQ(answer["eventsReceived"], 10'000);
  EXPECT_EQ(answer["eventsIngested"], 0);

  IngestServer fresh;
  std::vector<Json> too_many(10'001, element("n", "PreToolUse"));
  // One element over the limit refuses the whole batch with 413 before any session is created.
  HttpResponse refused = fresh.Post("/api/v1/ingest/batch", to_json_compact(batch(too_many)));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"a batch holds at most 10000 events"})");
  EXPECT_EQ(fresh.SessionCount(), 0u);
}

TEST(IngestBatch, RefusedBodiesStoreNothing) {
  IngestServer server;
  // A valid one-element batch, so only the content type decides the two 415 cases.
  const std::string one = to_json_compact(batch({element("r", "PreToolUse")}));
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    int status;
  } const cases[] = {
      {"not JSON", "{\"events\": [", "application/json", 400},
      {"no JSON type", one, "text/plain", 415},
      {"no content type", one, nullptr, 415},
      {"over 2 MiB", "{\"events\":[],\"pad\":\"" + std::string(2'097'152, 'x') + "\"}", "application/json", 413},
      {"257 deep", "{\"events\":[" + std::string(255, '[') + std::string(255, ']') + "]}", "application/json", 400},
  };
  for (const Case& c : cases) {
    // The batch, event and transcript routes refuse the same bodies with the same status.
    EXPECT_EQ(server.Post("/api/v1/ingest/batch", c.body, c.content_type).status, c.status) << c.name;
    EXPECT_EQ(server.Post("/api/v1/ingest/event", c.body, c.content_type).status, c.status) << c.name;
    EXPECT_EQ(server.Post("/api/v1/ingest/transcript", c.body, c.content_type).status, c.status) << c.name;
    EXPECT_EQ(server.SessionCount(), 0u) << c.name;
  }
  // 256 levels are still read.
  EXPECT_EQ(server.Post("/api/v1/ingest/batch",
                        "{\"events\":[" + std::string(254, '[') + std::string(254, ']') + "]}")
                .status,
            200);
}

TEST(IngestBatch, ASessionDeletedMidBatchIsCountedAndRecreatedByTheNextElement) {
  IngestServer server;
  IngestLog log;
  const auto& state = server.state();
  auto reply = run_sync(ingest_batch_json(state->sessions, state->harness_config, state->ingest_sources,
                                          batch({element("d", "PostToolUse"), element("d", "PostToolUse")}),
                                          testing::deleting_rules(state->sessions, "d")));
  ASSERT_TRUE(reply.ok());
  const Json answer = parse_json(reply.value().body).value();
  EXPECT_EQ(answer["eventsIngested"], 2);
  // The first element's pass is listed; its session was gone before scoring.
  EXPECT_EQ(answer["pipeline"][0]["detections"].size(), 1u);
  EXPECT_TRUE(answer["pipeline"][0]["health"].is_null());
  EXPECT_FALSE(answer["pipeline"][1]["health"].is_null());
  server.WithSession("d", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    // The recreated session holds only the second element's event.
    EXPECT_EQ(s->event_count, 1u);
    EXPECT_TRUE(s->tool_counts.contains("unknown"));  // the second element's bookkeeping
  });
  // Two log lines: "d" was created by the first element and created again by the second.
  EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
}  // namespace morva::server
