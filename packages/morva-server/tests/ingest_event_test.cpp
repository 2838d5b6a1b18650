// Single-event ingest through the real route table: a realistic session as
// the hook scripts post it, the first events of new sessions, concurrency on
// one session and on many, and the bounded lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "ingest/pipeline.h"
#include "ingest/rule_set.h"
#include "ingest/agent_class.h"
#include "ingest_server.h"
#include "morva/server/logging.h"
#include "kept_events_support.h"
#include "support/rule_filter.h"
#include "morva/harness/factory.h"

namespace morva::server {
namespace {

using testing::IngestLog;
using testing::IngestServer;

// Builds an event body as the hook scripts post it, with agent id "root", class "claude-code" and
// an optional tool name.
Json envelope(const std::string& session, const std::string& hook, Json payload = Json::object(),
              const std::string& tool = "") {
  return Json::object({{"sessionId", session},
                       {"hookName", hook},
                       {"agentId", "root"},
                       {"agentClass", "claude-code"},
                       {"toolName", tool},
                       {"payload", std::move(payload)}});
}

// Lists the category of each detection in an answer, in answer order.
std::vector<std::string> categories(const Json& answer) {
  std::vector<std::string> out;
  for (const Json& entry : answer["pipeline"]["detections"]) out.push_back(entry["category"].get<std::string>());
  return out;
}

TEST(IngestEvent, ARealisticSessionEndsWithItsCountersAndTwoSessionRuleFindings) {
  IngestServer server;
  IngestLog log;
  // Detectors off: what remains of a pass are the session rules.
  server.ChangeConfig([](HarnessConfig& config) { config.detectors.clear(); });
  // stream_a is the sixteen-event session whose final state is checked after the loop.
  const std::vector<Json> stream = testing::stream_a();
  ASSERT_EQ(stream.size(), 16u);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const Json answer = server.Event(stream[i]);
    const std::size_t n = i + 1;
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["ingested"], true);
    EXPECT_EQ(answer["sessionId"], "s1");
    EXPECT_EQ(answer["hookName"], stream[i]["hookName"]);
    // Health and observations are present on every answer, including events whose pass found
    // nothing.
    EXPECT_FALSE(answer["pipeline"]["health"].is_null()) << n;
    EXPECT_FALSE(answer["pipeline"]["observations"].empty()) << n;
    // The error of event 6 is counted after its own pass; the pressure of
    // event 13 is recorded after its own (absent) pass.
    std::vector<std::string> expected;
    if (n == 8) expected = {"accuracy_risk"};
    if (n == 15) expected = {"stale_context"};
    EXPECT_EQ(categories(answer), expected) << n;
    // Only the compact strategy answers the stale context finding, quoting the recorded 91%
    // pressure and a 60% target.
    if (n == 15) {
      EXPECT_EQ(answer["pipeline"]["strategies"],
                parse_json(R"([{"detection":"stale_context","intervention":"Compact: reduce context from 91% to target 60%","strategy":"compact"}])")
                    .value());
    }
    if (n == 8) {
      // The accuracy finding yields exactly one nudge intervention.
      EXPECT_EQ(answer["pipeline"]["interventions"].size(), 1u);
      EXPECT_EQ(answer["pipeline"]["interventions"][0]["strategy"], "nudge");
    }
  }
  // The final state holds the task from the first prompt, the model and stop reason from the
  // payloads, the per-tool counts and errors, the token and duration sums, one subagent and one
  // prompt.
  server.WithSession("s1", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->task, "fix the failing parser test");
    EXPECT_EQ(s->agent_type, "claude-code");
    EXPECT_EQ(s->preset, "claude-code");
    EXPECT_EQ(s->status, SessionStatus::Completed);
    EXPECT_EQ(s->completed_at, testing::kTestNow);
    EXPECT_EQ(s->model_name, "claude-sonnet-4-5");
    EXPECT_EQ(s->stop_reason, "end_turn");
    EXPECT_EQ(s->tool_counts, (std::map<std::string, std::uint64_t>{{"Bash", 2}, {"Edit", 1}, {"Read", 1}}));
    EXPECT_EQ(s->tool_errors, (std::map<std::string, std::uint64_t>{{"Bash", 1}}));
    EXPECT_EQ(s->total_input_tokens, 1500u);
    EXPECT_EQ(s->total_output_tokens, 300u);
    EXPECT_EQ(s->total_duration_ms, 1200u);
    EXPECT_EQ(s->subagent_count, 1u);
    EXPECT_EQ(s->user_prompt_count, 1u);
    EXPECT_EQ(s->prompt_history, std::vector<std::string>{"fix the failing parser test"});
    EXPECT_EQ(s->context_pressure_history, std::vector<double>{0.91});
    EXPECT_EQ(s->event_count, 16u);
    EXPECT_EQ(s->events.size(), 16u);
    EXPECT_TRUE(testing::stored_hook_names(s->events).empty());  // only batch and transcript record names
    // Each finding is kept once.
    EXPECT_EQ(s->detection_categories, (std::set<std::string>{"accuracy_risk", "stale_context"}));
    EXPECT_EQ(s->detections.size(), 2u);
    ASSERT_TRUE(s->health_score.has_value());
    EXPECT_EQ(s->health_score->agent_id, "root");
    // The events keep the scripts' time stamps, one second apart.
    EXPECT_EQ(s->events.front().timestamp(), Timestamp::from_civil(2026, 1, 2, 3, 4, 5));
    EXPECT_EQ(s->events.back().timestamp(), Timestamp::from_civil(2026, 1, 2, 3, 4, 20));
  });
  // Only the creation of s1 is logged.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Auto-created session from ingest event session_id=s1 agent_class=claude-code"});
}

// Every event takes its session's write lock twice: to store it, and after
// the pass (if any) to record the findings, the score and the bookkeeping. A
// pass reads the session once in between and writes nothing else.
TEST(IngestEvent, EveryEventWritesItsSessionTwice) {
  IngestServer server;
  server.ChangeConfig([](HarnessConfig& config) { config.detectors.clear(); });
  const SessionStore& store = server.state()->sessions;
  // Sums change_count over all sessions, so a write to any session, or an extra one, shows up.
  const auto writes_so_far = [&store] {
    std::uint64_t total = 0;
    for (const SessionHandle& session : store.list()) total += session->change_count();
    return total;
  };
  const std::vector<Json> stream = testing::stream_a();
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const std::uint64_t before = writes_so_far();
    const Json answer = server.Event(stream[i]);
    // Exactly two writes per event, whether or not a pass ran.
    EXPECT_EQ(writes_so_far() - before, 2u) << i + 1;
    if (!answer["pipeline"]["detections"].empty()) found.push_back(i + 1);
    EXPECT_FALSE(answer["pipeline"]["health"].is_null()) << i + 1;
  }
  // Detectors are off, so only session rules report, on the same events as in the realistic test.
  EXPECT_EQ(found, (std::vector<std::size_t>{8, 15}));
}

// Counts the passes it takes part in.
class PassProbe : public Detector {
 public:
  std::string_view name() const override { return "probe"; }
  std::string_view description() const override { return "counts passes"; }
  // Called once per pass; it returns no findings, so the pass result is unchanged.
  std::vector<Detection> detect_signals(std::string_view, const SignalList&) override {
    ++passes;
    return {};
  }
  // Read after each event to see whether a pass ran.
  std::atomic<int> passes{0};
};

TEST(IngestEvent, PassesFallOnEveryThirdEventAndEveryToolResultOfTheRealisticSession) {
  IngestServer server;
  auto probe = std::make_shared<PassProbe>();
  // Builds the preset's enabled rules as the server does, then adds the probe, so every pass calls
  // it once.
  RuleSetSource rules = [probe](const std::string& preset,
                                const HarnessConfigHandle& config) -> boost::asio::awaitable<HarnessRegistry> {
    HarnessRegistry registry = co_await enabled_rules(preset, config);
    registry.register_detector(probe);
    co_return registry;
  };
  const auto& state = server.state();
  std::vector<int> with_pass;
  int seen = 0;
  const std::vector<Json> stream = testing::stream_a();
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // Drives the ingest coroutine directly with these rules instead of through the route table.
    testing::run_sync(process_ingest_event(state->sessions, state->harness_config, state->ingest_sources, stream[i], rules));
    // A changed count means this event ran a pass.
    if (probe->passes.load() != seen) with_pass.push_back(static_cast<int>(i + 1));
    seen = probe->passes.load();
  }
  // Every third event (3, 6, 9, 12, 15) runs a pass, so the rest, 4, 8 and 10, are the tool
  // results.
  EXPECT_EQ(with_pass, (std::vector<int>{3, 4, 6, 8, 9, 10, 12, 15}));
  EXPECT_EQ(seen, 8);
}

TEST(IngestEvent, ASessionDeletedDuringItsPassIsNeitherScoredNorRecreated) {
  IngestServer server;
  const auto& state = server.state();
  // deleting_rules removes "gone" during the pass, so the writes after the pass find no session.
  const Json answer = *parse_json(testing::run_sync(process_ingest_event(
      state->sessions, state->harness_config, state->ingest_sources,
      envelope("gone", "PostToolUse", Json::object({{"usage", {{"input_tokens", 5}}}}), "Bash"),
      testing::deleting_rules(state->sessions, "gone"))));
  // The pass's finding is answered; nothing after it reaches a session.
  EXPECT_EQ(categories(answer), std::vector<std::string>{"loop"});
  // No session is left to score, so health is null.
  EXPECT_TRUE(answer["pipeline"]["health"].is_null());
  EXPECT_EQ(answer["status"], "ok");
  // The writes after the pass do not recreate the session.
  EXPECT_EQ(server.SessionCount(), 0u);
}

TEST(IngestEvent, AnswerKeysComeOutSortedAndAnArrayBodyTakesEveryDefault) {
  IngestServer server;
  // A JSON array is not an object, so every envelope member takes its default.
  HttpResponse response = server.Post("/api/v1/ingest/event", "[]");
  ASSERT_EQ(response.status, 200);
  // rfind at position 0 checks for a prefix: sorted keys and a non-null health.
  EXPECT_EQ(response.body.rfind(R"({"hookName":"unknown","ingested":true,"pipeline":{"detections":[],"health":{)", 0),
            0u)
      << response.body;
  EXPECT_NE(response.body.find(R"("sessionId":"unknown","status":"ok"})"), std::string::npos) << response.body;
  server.WithSession("unknown", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->task, "(live agent session)");
    EXPECT_EQ(s->agent_type, "solo");
    ASSERT_EQ(s->events.size(), 1u);
    // Hook "unknown" gives "[unknown] " at the time of conversion.
    EXPECT_EQ(s->events[0].to_text(),
              R"({"type":"output_delta","agent_id":"unknown","text":"[unknown] ","timestamp":"2026-03-04T05:06:07Z"})");
  });
  // An empty session id is a key like any other.
  server.Event(Json::object({{"sessionId", ""}, {"hookName", "Stop"}}));
  EXPECT_EQ(server.WithSession("", [](const Session* s) { return s != nullptr; }), true);
}

TEST(IngestEvent, FirstEventsOfNewSessions) {
  IngestServer server;
  IngestLog log;
  // A first PreToolUse: created pending with the placeholder task, counted, no pass.
  Json first = envelope("pre", "PreToolUse", Json::object({{"tool_input", {{"command", "ls"}}}}), "Bash");
  // The preset is chosen from "Claude" as claude-code, while the log keeps the class as received.
  first["agentClass"] = "Claude";
  Json answer = server.Event(first);
  EXPECT_TRUE(answer["pipeline"]["detections"].empty());
  EXPECT_TRUE(answer["pipeline"]["strategies"].empty());
  EXPECT_FALSE(answer["pipeline"]["health"].is_null());
  server.WithSession("pre", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->task, "(live agent session)");
    EXPECT_EQ(s->agent_type, "claude-code");
    EXPECT_EQ(s->preset, "claude-code");
    EXPECT_EQ(s->status, SessionStatus::Pending);
    EXPECT_EQ(s->event_count, 1u);
  });
  // A first tool result runs a pass at once: the credential scan sees it.
  answer = server.Event(envelope("post", "PostToolUse", Json::object({{"tool_response", "password=hunter2"}}), "Bash"));
  EXPECT_EQ(categories(answer), std::vector<std::string>{"secret_leak"});
  // A prompt on the first event is the task, even an empty one.
  server.Event(envelope("prompted", "SessionStart", Json::object({{"prompt", ""}})));
  EXPECT_EQ(server.WithSession("prompted", [](const Session* s) { return s->task; }), "");
  // A Notification without text: the session exists, nothing is stored,
  // health is null, and the bookkeeping still applies.
  Json quiet = envelope("quiet", "Notification", Json::object({{"message", ""}}));
  // startsSession sets the status to Running even though no event is stored.
  quiet["flags"] = Json::object({{"startsSession", true}});
  answer = server.Event(quiet);
  EXPECT_EQ(answer["pipeline"],
            parse_json(R"({"detections":[],"health":null,"interventions":[],"observations":[],"strategies":[]})").value());
  server.WithSession("quiet", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->event_count, 0u);
    EXPECT_TRUE(s->events.empty());
    EXPECT_FALSE(s->health_score.has_value());
    EXPECT_EQ(s->status, SessionStatus::Running);
  });
  // The class is logged as received.
  const auto lines = log.Lines();
  // One line per created session: pre, post, prompted and quiet.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Auto-created session from ingest event session_id=pre agent_class=Claude");
}

TEST(IngestEvent, EveryThirdEventAndEveryToolResultGetAPass) {
  IngestServer server;
  server.ChangeConfig([](HarnessConfig& config) { config.detectors.clear(); });
  // The pressure is recorded by event 1's bookkeeping; only a pass reports it.
  EXPECT_TRUE(categories(server.Event(envelope("c", "PreCompact", Json::object({{"context_ratio", 0.9}})))).empty());
  EXPECT_TRUE(categories(server.Event(envelope("c", "PreToolUse", Json::object(), "Read"))).empty());
  // Event 2 is neither a third event nor a tool result. Event 3 is due, and its pass reports the
  // pressure that event 1 recorded.
  EXPECT_EQ(categories(server.Event(envelope("c", "PreToolUse", Json::object(), "Read"))),
            std::vector<std::string>{"stale_context"});

  struct Case {
    std::uint64_t count;
    const char* hook;
    bool due;
  } const cases[] = {{1, "PostToolUse", true},  {1, "PostToolUseFailure", true}, {1, "posttooluse", false},
                     {2, "PreToolUse", false},  {3, "Notification", true},       {0, "Stop", true},
                     {4, "Stop", false},        {6, "x", true},                  {UINT64_MAX, "x", true}};
  // The count is the session's event number and hook names match case-sensitively. Tool results
  // are due at any count, other hooks only at multiples of three, including zero and 2^64−1. Stop
  // has no rule of its own.
  for (const Case& c : cases) EXPECT_EQ(detection_pass_due(c.count, c.hook), c.due) << c.count << c.hook;
}

TEST(IngestEvent, ConfigurationKeepsOnlyEnabledRulesOfThePreset) {
  HarnessConfig config = default_harness_config();
  config.strategies.clear();
  // One name is unknown and one differs only in case.
  config.watchers = {"token", "no-such-watcher", "Token"};
  const HarnessRegistry preset = build_registry(preset_for_agent_class("claude-code"));
  // Only the exactly matching watcher survives, and the detector count is unchanged.
  const HarnessRegistry filtered = testing::filter_registry(preset, config);
  EXPECT_TRUE(filtered.strategies().empty());
  ASSERT_EQ(filtered.watchers().size(), 1u);
  EXPECT_EQ(filtered.watchers()[0]->name(), "token");
  // The same instances, shared.
  bool shared = false;
  // This compares shared pointers, so a match means the same instance.
  for (const auto& watcher : preset.watchers()) shared = shared || watcher == filtered.watchers()[0];
  EXPECT_TRUE(shared);
  EXPECT_EQ(filtered.detectors().size(), preset.detectors().size());
}

TEST(IngestEvent, LoopedToolIsTheTextBetweenTheFirstTwoQuotes) {
  struct Case {
    const char* description;
    std::optional<std::string_view> tool;
  } const cases[] = {
      {"Loop detected: 'Bash' called 4 times", "Bash"},
      {"Loop detected: 'it's' called 4 times", "it"},
      {"only ' one quote", std::nullopt},
      {"''", ""},
      {"none", std::nullopt},
  };
  // The tool is the text between the first two single quotes. Fewer than two quotes give nullopt,
  // adjacent quotes give an empty name, and a name with an apostrophe is cut short.
  for (const Case& c : cases) EXPECT_EQ(looped_tool_of(c.description), c.tool) << c.description;
}

TEST(IngestEvent, ConcurrentFirstPostsToOneIdMakeOneSession) {
  IngestServer server;
  IngestLog log;
  std::vector<HttpRequest> requests;
  // Sixty-four first events for one id are posted concurrently. They must create one session and
  // lose none.
  for (int i = 0; i < 64; ++i) {
    requests.push_back(server.Request("/api/v1/ingest/event",
                                      to_json_compact(envelope("same", "PreToolUse", Json::object(), "Read"))));
  }
  for (const HttpResponse& response : server.PostAll(std::move(requests))) EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.SessionCount(), 1u);
  server.WithSession("same", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->event_count, 64u);
    EXPECT_EQ(s->events.size(), 64u);
  });
  // Only one creation is logged.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(IngestEvent, ConcurrentPostsToManySessionsCountExactly) {
  IngestServer server;
  std::vector<HttpRequest> requests;
  const char* hooks[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Notification"};
  // Each session gets 100 events, 25 of each hook. Tool calls, input tokens and prompts are each
  // counted 25 times, although every body carries all three members.
  for (int round = 0; round < 100; ++round) {
    for (int id = 0; id < 32; ++id) {
      Json body = envelope("id-" + std::to_string(id), hooks[round % 4],
                           Json::object({{"prompt", "p"}, {"message", "m"}, {"usage", {{"input_tokens", 1}}}}), "Bash");
      requests.push_back(server.Request("/api/v1/ingest/event", to_json_compact(body)));
    }
  }
  for (const HttpResponse& response : server.PostAll(std::move(requests))) EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.SessionCount(), 32u);
  for (int id = 0; id < 32; ++id) {
    server.WithSession("id-" + std::to_string(id), [](const Session* s) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->event_count, 100u);
      EXPECT_EQ(s->events.size(), 100u);
      EXPECT_EQ(s->tool_counts.at("Bash"), 25u);
      EXPECT_EQ(s->total_input_tokens, 25u);
      EXPECT_EQ(s->user_prompt_count, 25u);
    });
  }
}

TEST(IngestEvent, KeptEventsStopAtOneThousandWhileTheCounterGoesOn) {
  IngestServer server;
  // Posts 1001 events, with summaries 0 to 1000.
  for (int i = 0; i < 1001; ++i) {
    Json body = envelope("long", "Other", Json::object({{"summary", std::to_string(i)}}));
    server.Post("/api/v1/ingest/event", to_json_compact(body));
  }
  server.WithSession("long", [](const Session* s) {
    EXPECT_EQ(s->event_count, 1001u);
    // The oldest event, "[Other] 0", is dropped, while the counter still reaches 1001.
    ASSERT_EQ(s->events.size(), 1000u);
    EXPECT_EQ(s->events.front().get_if<events::OutputDelta>()->text, "[Other] 1");
    EXPECT_EQ(s->events.back().get_if<events::OutputDelta>()->text, "[Other] 1000");
    // The observation list has its own bound of 200.
    EXPECT_LE(s->observations.size(), 200u);
  });
}

TEST(IngestEvent, FindingListsStayAtOneHundredWhenPassesAddSeveral) {
  IngestServer server;
  server.ChangeConfig([](HarnessConfig& config) { config.detectors.clear(); });
  // Two runs of a tool whose name holds a quote: the looped tool is never
  // recognised, so every pass reports both runs again.
  auto call = [&](const char* hook) { server.Event(envelope("q", hook, Json::object(), "it's")); };
  // Two tool runs, separated by an unrelated event.
  for (int i = 0; i < 2; ++i) call("PreToolUse"), call("PostToolUse");
  server.Event(envelope("q", "Other"));
  for (int i = 0; i < 2; ++i) call("PreToolUse"), call("PostToolUse");
  // Sixty failing tool results each run a pass that reports two loops. That makes 120 findings, of
  // which the session keeps 100.
  for (int pass = 0; pass < 60; ++pass) {
    const Json answer = server.Event(envelope("q", "PostToolUseFailure"));
    // The answer still lists the whole pass.
    const std::vector<std::string> found = categories(answer);
    EXPECT_EQ(std::count(found.begin(), found.end(), "loop"), 2) << pass;
  }
  server.WithSession("q", [](const Session* s) {
    EXPECT_EQ(s->detections.size(), 100u);
    EXPECT_EQ(s->interventions.size(), 100u);
    EXPECT_LE(s->strategy_results.size(), 100u);
    // The recorded looped tool is the cut name "it", which never matches "it's".
    EXPECT_TRUE(s->looped_tools.contains("it"));
  });
}

TEST(IngestEvent, ControlCharactersInClientTextsStayOnOneLogLine) {
  IngestServer server;
  IngestLog log;
  Json body = envelope("evil\nid", "Stop");
  // CR, LF, an escape sequence, a tab, DEL and the two-byte U+0085 must all come out escaped.
  body["agentClass"] = "x\r\nFAKE line\x1b[31m\t\x7f\xc2\x85";
  server.Event(body);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Auto-created session from ingest event session_id=evil\\nid agent_class=x\\r\\nFAKE "
            "line\\x1b[31m\\t\\x7f\\u0085");
  // Printable non-ASCII text is written unescaped.
  EXPECT_EQ(message_with_fields("plain", {{"k", "é ü 中"}}), "plain k=é ü 中");
}

}  // namespace
}  // namespace morva::server
