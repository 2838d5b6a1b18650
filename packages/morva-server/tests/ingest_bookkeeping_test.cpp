// The per-hook session rules and the token bookkeeping behind them, on plain
// sessions with a fixed clock and a private environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ingest/bookkeeping.h"
#include "ingest/usage.h"

namespace morva::server {
namespace {

// Every clock read during bookkeeping returns this one instant, so completed_at can be compared
// exactly.
const Timestamp kNow = Timestamp::from_civil(2026, 5, 6, 7, 8, 9);

// Builds the injected sources. The clock is pinned to kNow. The environment lookup answers only
// from the given map and returns nullopt for any other name, so the process environment never
// reaches the model defaults.
IngestSources sources(std::map<std::string, std::string> env = {}) {
  IngestSources out;
  out.now = [] { return kNow; };
  out.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  return out;
}

// Wraps a hook name, a payload text, the start and stop flags and a tool name into an envelope.
// The payload text must be valid JSON, since value() is taken on the parse result.
HookEnvelope hook(std::string name, const char* payload = "{}", bool starts = false, bool stops = false,
                  std::string tool = "") {
  HookEnvelope e;
  e.hook_name = std::move(name);
  e.payload = parse_json(payload).value();
  e.starts_session = starts;
  e.stops_session = stops;
  e.tool_name = std::move(tool);
  return e;
}

// Each test starts from a session with id "s" and the placeholder task. Passing another task shows
// when a prompt has to leave the task alone.
Session fresh(std::string task = "(live agent session)") { return Session::create("s", std::move(task), "solo", "solo"); }

TEST(Bookkeeping, StopEstimatesTokensOnlyWhenNoneWereReported) {
  // No tokens were reported, so Stop fills both totals from an estimate and names its inputs in
  // the reason. Seven events and 2 + 1 = 3 tool calls give 1850 input and 900 output tokens.
  Session s = fresh();
  s.event_count = 7;
  s.tool_counts = {{"Bash", 2}, {"Read", 1}};
  apply_bookkeeping(s, hook("Stop", "{}", false, true), IngestRoad::Single, sources());
  EXPECT_EQ(s.status, SessionStatus::Completed);
  EXPECT_EQ(s.completed_at, kNow);
  EXPECT_EQ(s.stop_reason, "Session ended via Stop (tokens estimated from 7 events, 3 tool calls)");
  EXPECT_EQ(s.total_input_tokens, 1500u + 350u);
  EXPECT_EQ(s.total_output_tokens, 900u);
  // The environment map is empty, so no default model is found.
  EXPECT_FALSE(s.model_name.has_value());

  // Any reported count, even ten input tokens, suppresses the estimate: the reason is the plain
  // default text and the output total stays at zero.
  Session reported = fresh();
  reported.total_input_tokens = 10;
  apply_bookkeeping(reported, hook("Stop", "{}", false, true), IngestRoad::Single, sources());
  EXPECT_EQ(reported.stop_reason, "Session ended via Stop");
  EXPECT_EQ(reported.total_input_tokens, 10u);
  EXPECT_EQ(reported.total_output_tokens, 0u);

  // A string stop_reason wins over reason, even when it is empty. A stop_reason of another type
  // falls back to the hook's default text rather than to reason. The one output token set below
  // keeps the estimate suffix off.
  struct Case {
    const char* payload;
    const char* reason;
  } const cases[] = {
      {R"({"stop_reason":"end_turn","reason":"r"})", "end_turn"},
      {R"({"reason":"r"})", "r"},
      {R"({"stop_reason":5,"reason":"r"})", "Session ended via SessionEnd"},
      {R"({"stop_reason":""})", ""},
  };
  for (const Case& c : cases) {
    Session t = fresh();
    t.total_output_tokens = 1;
    apply_bookkeeping(t, hook("SessionEnd", c.payload, false, true), IngestRoad::Single, sources());
    EXPECT_EQ(t.stop_reason, c.reason) << c.payload;
  }
}

TEST(Bookkeeping, StatusRulesInOrder) {
  // A start flag moves only Pending to Running. A stop and a StopFailure in one envelope end
  // Failed with the error text. A non-string error clears the reason. A Stop moves a Cancelled
  // session to Completed, with the estimate suffix after the payload's reason.
  struct Case {
    const char* name;
    SessionStatus from;
    HookEnvelope envelope;
    SessionStatus to;
    std::optional<std::string> reason;
  } const cases[] = {
      {"start", SessionStatus::Pending, hook("SessionStart", "{}", true), SessionStatus::Running, std::nullopt},
      {"start on completed", SessionStatus::Completed, hook("SessionStart", "{}", true), SessionStatus::Completed,
       std::nullopt},
      {"start on paused", SessionStatus::Paused, hook("x", "{}", true), SessionStatus::Paused, std::nullopt},
      {"failure with error", SessionStatus::Running, hook("StopFailure", R"({"error":"boom"})"), SessionStatus::Failed,
       "Failed: boom"},
      {"stop then failure in one request", SessionStatus::Running,
       hook("StopFailure", R"({"error":"e","stop_reason":"s"})", false, true), SessionStatus::Failed, "Failed: e"},
      {"failure without error clears the reason", SessionStatus::Running, hook("StopFailure", R"({"error":1})"),
       SessionStatus::Failed, std::nullopt},
      {"stop from cancelled", SessionStatus::Cancelled, hook("Stop", R"({"reason":"r"})", false, true),
       SessionStatus::Completed, "r (tokens estimated from 0 events, 0 tool calls)"},
  };
  for (const Case& c : cases) {
    Session s = fresh();
    s.status = c.from;
    // Every case starts from the same stop reason, so each rule's effect on it shows.
    s.stop_reason = "earlier";
    apply_bookkeeping(s, c.envelope, IngestRoad::Single, sources());
    EXPECT_EQ(s.status, c.to) << c.name;
    // A case without an expected reason expects "earlier" to survive, except a failure, which must
    // clear it.
    EXPECT_EQ(s.stop_reason, c.reason ? c.reason : (c.to == SessionStatus::Failed ? std::nullopt : std::optional<std::string>("earlier")))
        << c.name;
  }
}

TEST(Bookkeeping, BatchStopsChangeOnlyStatusAndEndTime) {
  Session s = fresh();
  s.stop_reason = "kept";
  // On the batch road a stop touches only the status and the end time. The payload's stop_reason,
  // the model variable and the token estimate are all ignored.
  apply_bookkeeping(s, hook("Stop", R"({"stop_reason":"x"})", false, true), IngestRoad::Batch,
                    sources({{"CLAUDE_MODEL", "m"}}));
  EXPECT_EQ(s.status, SessionStatus::Completed);
  EXPECT_EQ(s.completed_at, kNow);
  EXPECT_EQ(s.stop_reason, "kept");
  EXPECT_FALSE(s.model_name.has_value());
  EXPECT_EQ(s.total_input_tokens, 0u);
  // A batch StopFailure fails the session without writing its error into the reason.
  apply_bookkeeping(s, hook("StopFailure", R"({"error":"e"})"), IngestRoad::Batch, sources());
  EXPECT_EQ(s.status, SessionStatus::Failed);
  EXPECT_EQ(s.stop_reason, "kept");
  // Batch tool names come from the payload alone.
  apply_bookkeeping(s, hook("PostToolUse", "{}", false, false, "Bash"), IngestRoad::Batch, sources());
  apply_bookkeeping(s, hook("PostToolUse", R"({"tool_name":""})", false, false, "Bash"), IngestRoad::Batch,
                    sources());
  // The envelope's "Bash" is ignored both times: a missing tool_name counts as "unknown" and an
  // empty one as the empty name.
  EXPECT_EQ(s.tool_counts, (std::map<std::string, std::uint64_t>{{"", 1}, {"unknown", 1}}));
}

TEST(Bookkeeping, TaskAndHookRows) {
  Session s = fresh();
  // An empty prompt does not replace the placeholder task.
  apply_bookkeeping(s, hook("PreToolUse", R"({"prompt":""})"), IngestRoad::Single, sources());
  EXPECT_EQ(s.task, "(live agent session)");
  apply_bookkeeping(s, hook("PreToolUse", R"({"prompt":"first"})"), IngestRoad::Single, sources());
  apply_bookkeeping(s, hook("PreToolUse", R"({"prompt":"second"})"), IngestRoad::Single, sources());
  // Only the first non-empty prompt becomes the task; "second" leaves it as it is.
  EXPECT_EQ(s.task, "first");
  Session batch = fresh("(batch)");
  // On the batch road a prompt leaves the session's task unchanged.
  apply_bookkeeping(batch, hook("UserPromptSubmit", R"({"prompt":"p"})"), IngestRoad::Batch, sources());
  EXPECT_EQ(batch.task, "(batch)");

  // Only a numeric ratio is recorded. The integer 1 is stored as 1.0 and the string "0.5" is
  // dropped.
  apply_bookkeeping(s, hook("PreCompact", R"({"context_ratio":1})"), IngestRoad::Single, sources());
  apply_bookkeeping(s, hook("PreCompact", R"({"context_ratio":"0.5"})"), IngestRoad::Single, sources());
  EXPECT_EQ(s.context_pressure_history, std::vector<double>{1.0});

  // The model text "unknown" is not taken as a model. After that the first model seen is kept and
  // later ones are ignored.
  apply_bookkeeping(s, hook("SessionStart", R"({"model":"unknown"})"), IngestRoad::Single, sources());
  EXPECT_FALSE(s.model_name.has_value());
  apply_bookkeeping(s, hook("SessionStart", R"({"model":"m1"})"), IngestRoad::Single, sources());
  apply_bookkeeping(s, hook("SessionStart", R"({"model":"m2"})"), IngestRoad::Single, sources());
  EXPECT_EQ(s.model_name, "m1");

  // On this road a non-empty envelope tool name wins over the payload's, and a payload name wins
  // over "unknown". Only a boolean is_error counts an error, and only a non-negative integer
  // duration adds time, so of -5, 2.5 and 40 just 40 is summed. PostToolUseFailure counts both a
  // call and an error.
  apply_bookkeeping(s, hook("PostToolUse", R"({"is_error":"true","duration_ms":-5})"), IngestRoad::Single,
                    sources());
  apply_bookkeeping(s, hook("PostToolUse", R"({"is_error":true,"duration_ms":2.5,"tool_name":"P"})", false, false, "E"),
                    IngestRoad::Single, sources());
  apply_bookkeeping(s, hook("PostToolUse", R"({"duration_ms":40,"tool_name":"P"})"), IngestRoad::Single,
                    sources());
  apply_bookkeeping(s, hook("PostToolUseFailure", "{}", false, false, "E"), IngestRoad::Single, sources());
  EXPECT_EQ(s.tool_counts, (std::map<std::string, std::uint64_t>{{"E", 2}, {"P", 1}, {"unknown", 1}}));
  EXPECT_EQ(s.tool_errors, (std::map<std::string, std::uint64_t>{{"E", 2}}));
  EXPECT_EQ(s.total_duration_ms, 40u);

  apply_bookkeeping(s, hook("SubagentStart"), IngestRoad::Single, sources());
  EXPECT_EQ(s.subagent_count, 1u);
  // This feeds fifty-one prompts with the last one empty, then p52. All 52 are counted, but the
  // empty one is not kept. The history keeps the newest 50, so p1 is dropped.
  for (int i = 1; i <= 51; ++i) {
    apply_bookkeeping(s, hook("UserPromptSubmit", i == 51 ? R"({"prompt":""})" : ("{\"prompt\":\"p" + std::to_string(i) + "\"}").c_str()),
                      IngestRoad::Single, sources());
  }
  apply_bookkeeping(s, hook("UserPromptSubmit", R"({"prompt":"p52"})"), IngestRoad::Single, sources());
  EXPECT_EQ(s.user_prompt_count, 52u);
  ASSERT_EQ(s.prompt_history.size(), 50u);
  EXPECT_EQ(s.prompt_history.front(), "p2");
  EXPECT_EQ(s.prompt_history.back(), "p52");
}

TEST(Bookkeeping, UsageAndDurationSumsStopAtTheLargestCount) {
  Session s = fresh();
  // All three sums start at the largest unsigned 64-bit value, so adding one more must hold there
  // instead of wrapping to zero.
  const char* big = R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":18446744073709551615},"duration_ms":18446744073709551615})";
  apply_bookkeeping(s, hook("PostToolUse", big), IngestRoad::Single, sources());
  apply_bookkeeping(s, hook("PostToolUse", R"({"usage":{"input_tokens":1,"output_tokens":1},"duration_ms":1})"),
                    IngestRoad::Single, sources());
  EXPECT_EQ(s.total_input_tokens, UINT64_MAX);
  EXPECT_EQ(s.total_output_tokens, UINT64_MAX);
  EXPECT_EQ(s.total_duration_ms, UINT64_MAX);
  // A usage member that is no object, or counts of other kinds, add nothing.
  Session t = fresh();
  apply_bookkeeping(t, hook("PostToolUse", R"({"usage":[1]})"), IngestRoad::Single, sources());
  apply_bookkeeping(t, hook("PostToolUse", R"({"usage":{"input_tokens":1.0,"output_tokens":"2"}})"),
                    IngestRoad::Single, sources());
  EXPECT_EQ(t.total_input_tokens, 0u);
  EXPECT_EQ(t.total_output_tokens, 0u);
}

TEST(TokenEstimate, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint64_t> tools;
    std::vector<std::string> prompts;
    std::uint64_t events;
    std::vector<double> pressure;
    // An empty session still gets 100 input and 50 output tokens, and three short prompts alone do
    // not lift it above that. Negative and NaN pressures add nothing. A pressure of 1e300, or
    // maximal tool and event counts, saturate instead of overflowing.
    std::uint64_t input, output;
  } const cases[] = {
      {"empty session", {}, {}, 0, {}, 100, 50},
      {"worked example", {{"a", 1}, {"b", 1}}, {std::string(400, 'p')}, 10, {0.5, 0.7}, 61'600, 600},
      {"prompts of 83, 84 and 0 bytes", {}, {std::string(83, 'p'), std::string(84, 'p'), ""}, 0, {}, 100, 50},
      {"prompts over the minimum", {{"a", 1}}, {std::string(83, 'p'), std::string(84, 'p'), ""}, 0, {}, 561, 300},
      {"negative pressure adds nothing", {}, {}, 2, {-1.0}, 100, 50},
      {"NaN pressure adds nothing", {}, {}, 4, {std::nan("")}, 200, 50},
      {"huge pressure stops at the largest count", {}, {}, 1, {1e300}, UINT64_MAX, 50},
      {"huge counts saturate", {{"a", UINT64_MAX}}, {}, UINT64_MAX, {}, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    // Each case sets the tool counts, prompt history, event count and pressure history on a fresh
    // session.
    Session s = fresh();
    s.tool_counts = c.tools;
    s.prompt_history = c.prompts;
    s.event_count = c.events;
    s.context_pressure_history = c.pressure;
    const TokenEstimate got = estimate_session_tokens(s);
    EXPECT_EQ(got.input, c.input) << c.name;
    EXPECT_EQ(got.output, c.output) << c.name;
  }
  // clamp_to_u64 truncates toward zero and clamps to range: 2^64 becomes the maximum, -0.5 becomes
  // 0 and 2.9 becomes 2. saturating_add stops at the maximum.
  EXPECT_EQ(clamp_to_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(clamp_to_u64(-0.5), 0u);
  EXPECT_EQ(clamp_to_u64(2.9), 2u);
  EXPECT_EQ(saturating_add(UINT64_MAX, 1), UINT64_MAX);
}

TEST(DefaultModel, FirstSetValidNonEmptyVariable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> model;
  } const cases[] = {
      {"none set", {}, std::nullopt},
      {"empty first, later set", {{"CLAUDE_MODEL", ""}, {"OPENAI_MODEL", "gpt"}}, "gpt"},
      {"order", {{"DEEPSEEK_MODEL", "d"}, {"ANTHROPIC_MODEL", "a"}, {"ANTHROPIC_DEFAULT_MODEL", "ad"}}, "a"},
      {"a blank counts", {{"CLAUDE_MODEL", " "}, {"ANTHROPIC_MODEL", "a"}}, " "},
      {"invalid UTF-8 skipped", {{"CLAUDE_MODEL", "\xff"}, {"DEEPSEEK_MODEL", "d"}}, "d"},
      {"other variables ignored", {{"GEMINI_MODEL", "g"}}, std::nullopt},
  };
  // Each case sees only its own map through the env function from sources. A set variable wins
  // even if it is blank, while empty and invalid UTF-8 values are skipped. CLAUDE_MODEL comes
  // before ANTHROPIC_MODEL, which comes before DEEPSEEK_MODEL and ANTHROPIC_DEFAULT_MODEL.
  // GEMINI_MODEL is not read.
  for (const Case& c : cases) EXPECT_EQ(default_model_from_env(sources(c.env).env), c.model) << c.name;

  Session s = fresh();
  // A single-road Stop fills a missing model from the environment.
  apply_bookkeeping(s, hook("Stop", "{}", false, true), IngestRoad::Single, sources({{"OPENAI_MODEL", "gpt"}}));
  EXPECT_EQ(s.model_name, "gpt");
  // A model already on the session is not overwritten by a later Stop.
  s.model_name = "own";
  apply_bookkeeping(s, hook("Stop", "{}", false, true), IngestRoad::Single, sources({{"OPENAI_MODEL", "gpt"}}));
  EXPECT_EQ(s.model_name, "own");
}

}  // namespace
}  // namespace morva::server
