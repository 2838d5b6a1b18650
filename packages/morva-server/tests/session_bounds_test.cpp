// What a client can grow a session by: every name, text, map and set ingest
// stores is bounded, every counter stops at the largest count, and the file
// of a session at every bound stays under the loader's bound and loads back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "ingest/bookkeeping.h"
#include "session/session_lists.h"
#include "ingest/status.h"
#include "ingest_server.h"
#include "http/router.h"
#include "session/files.h"
#include "session/file_budget.h"
#include "temp_home.h"
#include "kept_events_support.h"

namespace morva::server {
namespace {

// kMax is the largest 64-bit count; a counter set to it must stay at kMax on the next increment
// instead of wrapping to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// "é" is two bytes: a name of them is cut at a character boundary.
std::string accented(std::size_t characters) {
  // Each character appends two bytes, so accented(n) is 2n bytes long; for example, accented(200)
  // is 400 bytes, well past a name's bound.
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += "\xc3\xa9";
  return out;
}

// The clock is pinned to testing::kTestNow and every environment lookup answers nullopt, so
// bookkeeping results do not depend on the machine or the time the test runs.
IngestSources fixed_sources() {
  IngestSources out;
  out.now = [] { return testing::kTestNow; };
  out.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return out;
}

// The tool name defaults to empty and stops_session to false, so most cases only give a hook name
// and a payload.
HookEnvelope hook(std::string name, Json payload, std::string tool = "", bool stops = false) {
  HookEnvelope e;
  e.hook_name = std::move(name);
  e.payload = std::move(payload);
  e.tool_name = std::move(tool);
  e.stops_session = stops;
  return e;
}

// Runs bookkeeping the way a single ingested event is run, with the fixed clock and empty
// environment.
void book(Session& s, const HookEnvelope& e) { apply_bookkeeping(s, e, IngestRoad::Single, fixed_sources()); }

TEST(StoredNames, ToolNamesAreCutAndNewNamesBeyondTheBoundAreNotAdded) {
  Session s = Session::create("s", "t", "solo", "solo");
  // Two long names that share their first 256 bytes count as one.
  book(s, hook("PostToolUse", Json::object(), accented(200) + "x"));
  // Both 401-byte names share their first kMaxStoredNameBytes bytes, so after the cut they are one
  // key: PostToolUse counted it once, and this failure counts a second call and records one error.
  book(s, hook("PostToolUseFailure", Json::object(), accented(200) + "y"));
  ASSERT_EQ(s.tool_counts.size(), 1u);
  // The cut falls on a character boundary: kMaxStoredNameBytes / 2 whole two-byte characters,
  // never half of one.
  EXPECT_EQ(s.tool_counts.begin()->first, accented(kMaxStoredNameBytes / 2));
  EXPECT_EQ(s.tool_counts.begin()->second, 2u);
  EXPECT_EQ(s.tool_errors, (std::map<std::string, std::uint64_t>{{accented(kMaxStoredNameBytes / 2), 1}}));

  // Fills the map up to exactly kMaxStoredNames distinct names, counting the cut name already
  // held; each call also reports is_error, so tool_errors grows beside it.
  for (std::size_t i = s.tool_counts.size(); i < kMaxStoredNames; ++i) {
    book(s, hook("PostToolUse", Json::object({{"is_error", true}}), "tool-" + std::to_string(i)));
  }
  ASSERT_EQ(s.tool_counts.size(), kMaxStoredNames);
  // A copy taken at the bound, so the next two hooks can be checked to change nothing.
  const auto counts_before = s.tool_counts;
  // A new name at the bound: neither this erroring call nor the failure hook below may add a key.
  book(s, hook("PostToolUse", Json::object({{"is_error", true}}), "one-too-many"));
  book(s, hook("PostToolUseFailure", Json::object(), "one-too-many"));
  EXPECT_EQ(s.tool_counts, counts_before) << "a new name beyond the bound is not added";
  EXPECT_FALSE(s.tool_errors.contains("one-too-many")) << "no error without its call";
  // tool-5 was added once by the fill loop, so a second call must raise it to 2 even though the
  // map is full.
  book(s, hook("PostToolUse", Json::object(), "tool-5"));
  EXPECT_EQ(s.tool_counts.at("tool-5"), 2u) << "a held name keeps counting";
}

TEST(StoredNames, EveryClientTextIsCutAtItsBound) {
  // One text far larger than any bound, reused by every case.
  const std::string huge = accented(300'000);  // 600,000 bytes
  // store writes the huge text through one ingest path, stored_bytes measures only the client's
  // part of what was kept, and bound is the cap that part must meet.
  struct Case {
    const char* name;
    std::function<void(Session&)> store;
    std::function<std::size_t(const Session&)> stored_bytes;
    std::size_t bound;
  } const cases[] = {
      {"model name from SessionStart",
       [&](Session& s) { book(s, hook("SessionStart", Json::object({{"model", huge}}))); },
       [](const Session& s) { return s.model_name.value().size(); }, kMaxStoredNameBytes},
      {"task from the first prompt",
       [&](Session& s) {
         // Starts from kLiveSessionTask, the task value this case expects the prompt of
         // UserPromptSubmit to replace.
         s.task = std::string(kLiveSessionTask);
         book(s, hook("UserPromptSubmit", Json::object({{"prompt", huge}})));
       },
       [](const Session& s) { return s.task.size(); }, kMaxTaskBytes},
      {"stop reason keeps the server's suffix after the cut",
       [&](Session& s) { book(s, hook("Stop", Json::object({{"reason", huge}}), "", true)); },
       [](const Session& s) {
         // The server appends its own suffix after the client's reason; measuring up to " (tokens
         // estimated" gives the length of the client part alone, and the suffix must survive the
         // cut.
         EXPECT_TRUE(s.stop_reason.value().ends_with(" tool calls)"));
         return s.stop_reason.value().find(" (tokens estimated");
       },
       kMaxStopReasonBytes},
      {"failure reason",
       [&](Session& s) { book(s, hook("StopFailure", Json::object({{"error", huge}}))); },
       [](const Session& s) { return s.stop_reason.value().size() - std::string_view("Failed: ").size(); },
       kMaxStopReasonBytes},
      {"stop by an unnamed hook names it cut",
       [&](Session& s) {
         s.total_input_tokens = 1;
         // A stop through a hook whose name is the huge text: the reason is "Session ended via "
         // followed by the name cut to a name's bound.
         book(s, hook(huge, Json::object(), "", true));
       },
       [](const Session& s) { return s.stop_reason.value().size() - std::string_view("Session ended via ").size(); },
       kMaxStoredNameBytes},
      {"hook name beside an event",
       [&](Session& s) { store_event(s, events::OutputDelta{"a", "x", testing::kTestNow}, huge); },
       [](const Session& s) { return testing::stored_hook_names(s.events).back().size(); }, kMaxStoredNameBytes},
      {"looped tool", [&](Session& s) { add_name(s.looped_tools, huge); },
       [](const Session& s) { return s.looped_tools.begin()->size(); }, kMaxStoredNameBytes},
  };
  // Each case gets a fresh session so one case's stored text cannot affect another.
  for (const Case& c : cases) {
    Session s = Session::create("s", "t", "solo", "solo");
    c.store(s);
    const std::size_t bytes = c.stored_bytes(s);
    EXPECT_LE(bytes, c.bound) << c.name;
    // The cut stops on a character boundary, so a bound that falls inside a two-byte "é" keeps
    // bound - 1 bytes; anything shorter means the text was cut too early.
    EXPECT_GE(bytes, c.bound - 1) << c.name << ": cut at the bound, not before";
  }
}

TEST(StoredNames, SetsAndPressureReadingsStopAtTheirBounds) {
  Session s = Session::create("s", "t", "solo", "solo");
  // Runs kMaxStoredNames + 1 times, so the last add to each set is one past the bound.
  for (std::size_t i = 0; i <= kMaxStoredNames; ++i) {
    add_name(s.looped_tools, "t" + std::to_string(i));
    add_name(s.detection_categories, "c" + std::to_string(i));
  }
  EXPECT_EQ(s.looped_tools.size(), kMaxStoredNames);
  EXPECT_EQ(s.detection_categories.size(), kMaxStoredNames);
  // "t0" was added first: at the bound new names are refused, and names already held are not
  // evicted.
  EXPECT_TRUE(s.looped_tools.contains("t0")) << "what is held stays";

  // Three readings past the bound, alternating 0.25 for even i and 0.5 for odd i.
  for (std::size_t i = 0; i < kKeptPressureReadings + 3; ++i) {
    book(s, hook("PreCompact", Json::object({{"context_ratio", i % 2 ? 0.5 : 0.25}})));
  }
  EXPECT_EQ(s.context_pressure_history.size(), kKeptPressureReadings);
  // The newest reading comes from i = kKeptPressureReadings + 2; the expected 0.25 is what an even
  // i gives, and the three oldest readings are dropped.
  EXPECT_EQ(s.context_pressure_history.back(), 0.25) << "the newest reading is kept";
}

// ---- counters --------------------------------------------------------------

Json envelope(const std::string& hook_name, Json payload, const std::string& tool = "") {
  // An ingest request body for session "full" and agent "a"; the tool name is sent as empty unless
  // one is given.
  return Json::object({{"hookName", hook_name},
                       {"sessionId", "full"},
                       {"agentId", "a"},
                       {"toolName", tool},
                       {"payload", std::move(payload)}});
}

TEST(Counters, StopAtTheLargestCountOnEveryIncrement) {
  struct Case {
    const char* name;
    // A pointer to the counter under test; when it is null, only the Bash entries of the two tool
    // maps are checked.
    std::uint64_t Session::*counter;  // null: the tool maps
    const char* path;
    Json body;
  };
  // A tool call reporting 5 input tokens, 5 output tokens and 5 ms, so each covered counter would
  // grow by 5.
  const Json usage = Json::object({{"usage", {{"input_tokens", 5}, {"output_tokens", 5}}}, {"duration_ms", 5}});
  // Transcript totals of 5 for every token kind, each of which would push a full counter past
  // kMax.
  const Json transcript = Json::object({{"sessionId", "full"},
                                        {"totalInputTokens", 5},
                                        {"totalOutputTokens", 5},
                                        {"totalCacheRead", 5},
                                        {"totalCacheWrite", 5}});
  const Case cases[] = {
      {"event_count", &Session::event_count, "/api/v1/ingest/event", envelope("Notification", {{"message", "m"}})},
      {"input tokens", &Session::total_input_tokens, "/api/v1/ingest/event", envelope("PostToolUse", usage, "Bash")},
      {"output tokens", &Session::total_output_tokens, "/api/v1/ingest/event", envelope("PostToolUse", usage, "Bash")},
      {"duration", &Session::total_duration_ms, "/api/v1/ingest/event", envelope("PostToolUse", usage, "Bash")},
      {"transcript input", &Session::total_input_tokens, "/api/v1/ingest/transcript", transcript},
      {"cache read", &Session::total_cache_read, "/api/v1/ingest/transcript", transcript},
      {"cache write", &Session::total_cache_write, "/api/v1/ingest/transcript", transcript},
      {"subagents", &Session::subagent_count, "/api/v1/ingest/event", envelope("SubagentStart", Json::object())},
      {"prompts", &Session::user_prompt_count, "/api/v1/ingest/event",
       envelope("UserPromptSubmit", {{"prompt", "p"}})},
      {"tool call and error counts", nullptr, "/api/v1/ingest/event",
       envelope("PostToolUseFailure", Json::object(), "Bash")},
  };
  testing::TempHome home;
  for (const Case& c : cases) {
    testing::IngestServer server;
    {
      Session s = Session::create("full", "t", "solo", "solo");
      s.event_count = 1;  // detection passes stay on their usual cadence
      // Only this case's counter starts full; the maps below start full in every case, so each
      // request must leave them at kMax too.
      if (c.counter) s.*c.counter = kMax;
      s.tool_counts = {{"Bash", kMax}};
      s.tool_errors = {{"Bash", kMax}};
      server.state()->sessions.put(std::move(s));
    }
    // One request that would add to the counter under test.
    server.PostJson(c.path, c.body);
    server.WithSession("full", [&](const Session* s) {
      ASSERT_NE(s, nullptr) << c.name;
      if (c.counter) {
        EXPECT_EQ(s->*c.counter, kMax) << c.name;
      }
      EXPECT_EQ(s->tool_counts.at("Bash"), kMax) << c.name;
      EXPECT_EQ(s->tool_errors.at("Bash"), kMax) << c.name;
      // And the file says so.
      const Session back = session_from_json(*parse_json(session_file_text(*s), 2 * kMaxJsonDepth));
      if (c.counter) {
        EXPECT_EQ(back.*c.counter, kMax) << c.name;
      }
    });
  }
}

// A count read from a file is a non-negative integer that fits 64 bits;
// anything else gives 0, however near a count it looks. A map entry that is
// no count is left out (read as 0 too).
TEST(Counters, ReadFromAFileOnlyAsIntegersThatFit64Bits) {
  // The raw JSON text of a count in a file, and the value every counter must read from it.
  struct Case {
    const char* text;
    std::uint64_t expected;
  } const cases[] = {
      {"18446744073709551615", kMax},
      {"18446744073709551616", 0},  // past 2^64 - 1: read as a real
      {"1e300", 0},
      {"2.9", 0},
      {"0.5", 0},
      {"5.0", 0},
      {"1e3", 0},
      {"7", 7},
      {"0", 0},
      {"-0", 0},
      {"-1", 0},
      {"-2.5", 0},
      {"\"7\"", 0},
      {"true", 0},
      {"null", 0},
      {"[7]", 0},
  };
  const char* const keys[] = {"event_count",       "total_input_tokens", "total_output_tokens", "total_cache_read",
                              "total_cache_write", "total_duration_ms",  "subagent_count",      "user_prompt_count"};
  for (const Case& c : cases) {
    // Builds one file with every count field set to the same text; for "7" it starts {"id": "x",
    // "tool_counts": {"Bash": 7}, "tool_errors": {"Bash": 7}, "detections_count": 7, and so on.
    std::string text = R"({"id": "x", "tool_counts": {"Bash": )" + std::string(c.text) +
                       R"(}, "tool_errors": {"Bash": )" + c.text + R"(}, "detections_count": )" + c.text +
                       R"(, "interventions_count": )" + c.text + R"(, "observations_count": )" + c.text;
    for (const char* key : keys) text += std::string(", \"") + key + "\": " + c.text;
    text += "}";
    const Session s = session_from_json(*parse_json(text));
    for (std::uint64_t Session::*counter :
         {&Session::event_count, &Session::total_input_tokens, &Session::total_output_tokens,
          &Session::total_cache_read, &Session::total_cache_write, &Session::total_duration_ms,
          &Session::subagent_count, &Session::user_prompt_count}) {
      EXPECT_EQ(s.*counter, c.expected) << c.text;
    }
    // The three counts written under *_count keys are read into file_origin, and they follow the
    // same rule as the session's own counters.
    EXPECT_EQ(s.file_origin.detections, c.expected) << c.text;
    EXPECT_EQ(s.file_origin.interventions, c.expected) << c.text;
    EXPECT_EQ(s.file_origin.observations, c.expected) << c.text;
    // An expected 0 from any text other than "0" (including "-0") means the text was not a count,
    // so the Bash map entry must be absent instead of present with value 0.
    if (c.expected == 0 && std::string_view(c.text) != "0") {
      EXPECT_FALSE(s.tool_counts.contains("Bash")) << c.text << ": an entry that is not a count is skipped";
    } else {
      EXPECT_EQ(s.tool_counts.at("Bash"), c.expected) << c.text;
      EXPECT_EQ(s.tool_errors.at("Bash"), c.expected) << c.text;
    }
  }
}

// ---- the largest file ------------------------------------------------------

// The largest file the server can write, as files.h computes it, from the
// real caps and the given list budgets.
constexpr std::uint64_t largest_session_file_bytes(const FileListBudgets& b) {
  // Every byte of a stored name may be a control character written as six bytes, plus two quotes.
  constexpr std::uint64_t name = 6 * kMaxStoredNameBytes + 2;
  // One map or set entry: a newline, four bytes of indent, the name, ": ", the 20 digits of the
  // largest 64-bit count, and a comma.
  constexpr std::uint64_t name_line = 1 + 4 + name + 2 + 20 + 1;  // indent, ": ", count, comma
  // A pressure reading line: a newline, the indent, a number of up to 24 characters, and a comma.
  constexpr std::uint64_t reading_line = 1 + 4 + 24 + 1;
  // Findings are counted three times because detections, strategy results and interventions each
  // repeat them under the same budget.
  return b.events + b.observations + 3 * b.findings + b.prompts  //
         + 2 * kJsonBodyLimit + 1024                             // id, health score
         + 4 * kMaxStoredNames * name_line                       // two maps, two sets
         + kSavedEventLimit * name_line                          // hook names
         + kKeptPressureReadings * reading_line                  //
         + 6 * kMaxTaskBytes + 2 + 6 * kMaxStopReasonBytes + 2 + 300 + name  //
         + 8 * 1024;                                             // keys, counters, dates, status, preset
}
// Checked at compile time with the real budgets: even the largest file must stay below half of
// what the loader accepts.
static_assert(largest_session_file_bytes(kFileListBudgets) < kMaxSessionFileBytes / 2,
              "the largest session file must stay well under the loader's bound");

// Every value of a list entry at its worst: deep nesting (each level
// indented in the file) and control characters (six bytes each in the file).
Json worst_value(std::size_t bytes) {
  // A string of control characters nested 51 arrays deep (the inner array plus 50 wrappers), so
  // both escaping and indentation are at their most costly.
  Json deep = Json::array({std::string(bytes, '\x01')});
  for (int level = 0; level < 50; ++level) deep = Json::array({std::move(deep)});
  return deep;
}

TEST(LargestFile, ASessionAtEveryBoundStaysUnderItsComputedSizeAndLoadsBack) {
  // Budgets a thousandth of the real ones keep the test small; the caps of
  // names, sets and texts are the real ones.
  constexpr FileListBudgets kSmall{.events = 96 * 1024, .observations = 64 * 1024, .findings = 8 * 1024,
                                   .prompts = 16 * 1024};
  // A million control characters, cut below by stored_text and stored_name to each cap, so every
  // text is stored at its full length.
  const std::string control(1'000'000, '\x01');  // six bytes each in the file
  const std::string name = std::string(kMaxStoredNameBytes, '\x01');
  // The id takes its largest length, and the task the largest stored text.
  Session s = Session::create(std::string(kMaxSessionIdBytes, 'i'), stored_text(control, kMaxTaskBytes), "solo", "solo");
  s.model_name = stored_name(control);
  // The server's stop suffix with the largest 20-digit count, as a stop reason can carry.
  s.stop_reason = stored_text(control, kMaxStopReasonBytes) + " (tokens estimated from 18446744073709551615 events)";
  for (std::size_t i = 0; i < kMaxStoredNames; ++i) {
    // Writes the decimal index over the front of a full-length name, so every key is distinct and
    // exactly kMaxStoredNameBytes long; for example, i = 12 gives "12" followed by
    // kMaxStoredNameBytes - 2 control bytes.
    const std::string key = std::to_string(i) + name.substr(std::to_string(i).size());
    s.tool_counts[key] = kMax;
    s.tool_errors[key] = kMax;
    s.looped_tools.insert(key);
    s.detection_categories.insert(key);
  }
  for (std::size_t i = 0; i < kKeptEvents; ++i) {
    // The full name is used as the agent, the tool and the hook name stored beside each event.
    store_event(s, events::ToolCallStart{name, name, worst_value(2'000), testing::kTestNow}, name);
  }
  for (std::size_t i = 0; i < kKeptBatchObservations; ++i) {
    s.observations.push(Json::object({{"v", worst_value(1'000)}}), kKeptBatchObservations);
  }
  for (std::size_t i = 0; i < kKeptFindings; ++i) {
    s.detections.push_back(Json::object({{"description", control.substr(0, 1'000)}}));
    s.strategy_results.push_back(s.detections.back());
    s.interventions.push_back(s.detections.back());
  }
  for (std::size_t i = 0; i < kKeptPrompts; ++i) s.prompt_history.push_back(control.substr(0, 1'000));
  // A negative reading with a three-digit exponent, which is among the longest texts a double
  // prints.
  for (std::size_t i = 0; i < kKeptPressureReadings; ++i) s.context_pressure_history.push_back(-1.0 / 3e300);
  s.event_count = s.total_input_tokens = s.total_output_tokens = kMax;

  // Writes the file with the small list budgets; the size it gets must stay under the bound
  // computed from those budgets.
  const std::string text = session_file_text(s, kSmall);
  EXPECT_LE(text.size(), largest_session_file_bytes(kSmall));
  const auto doc = parse_json(text, 2 * kMaxJsonDepth);
  ASSERT_TRUE(doc);
  // Each list kept only its newest entries within its budget, yet some.
  for (const char* list : {"events", "observations", "detections", "prompt_history"}) {
    const std::size_t kept = doc->at(list).size();
    EXPECT_GT(kept, 0u) << list;
    // Each budget holds some entries but fewer than were kept: events stay under kSavedEventLimit,
    // and the other lists under 50 entries of several kilobytes each.
    EXPECT_LT(kept, std::string_view(list) == "events" ? kSavedEventLimit : 50u) << list;
  }
  EXPECT_EQ(doc->at("hook_names").size(), doc->at("events").size()) << "names stay beside their events";

  testing::TempHome home;
  std::filesystem::create_directories(home.sessions());
  // Binary mode writes the bytes unchanged, under the same file name a save would use.
  std::ofstream(home.sessions() / session_file_name(s.id), std::ios::binary) << text;
  SessionStore store;
  // The loader reports how many session files it read; the largest file must be one of them, not
  // refused.
  EXPECT_EQ(testing::run_sync(load_sessions(store)), 1u);
  auto sessions = store.find(s.id)->read_blocking();
  const Session& back = *sessions;
  EXPECT_EQ(back.tool_counts, s.tool_counts);
  EXPECT_EQ(back.looped_tools, s.looped_tools);
  EXPECT_EQ(back.events.size(), doc->at("events").size());
  EXPECT_EQ(testing::stored_hook_names(back.events).size(), back.events.size());
  // The largest count survives the write and the load.
  EXPECT_EQ(back.event_count, kMax);
}

TEST(LargestFile, SizeBoundIsNeverBelowThePrettyText) {
  const Json cases[] = {
      Json(nullptr), Json(true), Json(false), Json(-12), Json(kMax), Json(0.1), Json(-1e-300),
      Json("a\"\\\b\t\n\f\r\x01\x7f\xc3\xa9"), Json::array(), Json::object(),
      Json::object({{"k\n", Json::array({1, Json::object({{"x", Json::array()}}), "s"})}}), worst_value(3),
  };
  for (const Json& value : cases) {
    // Depth 0 is the plain pretty text; at depth d each line is indented by 2 * d more bytes, so a
    // text with 3 newlines at depth 5 grows by 30 bytes.
    for (std::size_t depth : {0u, 1u, 5u}) {
      std::string text = to_json_pretty(value);
      std::size_t lines = 0;
      for (char c : text) lines += c == '\n';
      const std::uint64_t actual = text.size() + lines * 2 * depth;
      const std::uint64_t bound = pretty_size_bound(value, depth);
      EXPECT_GE(bound, actual) << text;
      // A real number may print shorter than its bound allows, so the bound must be exact only for
      // values with no reals.
      if (!value.is_number_float()) {
        EXPECT_EQ(bound, actual) << text << ": exact but for reals";
      }
    }
  }
}

}  // namespace
}  // namespace morva::server
