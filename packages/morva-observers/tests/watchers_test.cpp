/*
 * Drives each watcher with scripted agent events and compares the compact JSON of every answer
 * against fixed texts, or "-" when observe_json gives none. The table-driven Scenarios test builds
 * a fresh watcher per scenario, so no state carries from one scenario to the next. Further tests
 * check each watcher's name and dimension, the latency percentile indices, and that one event
 * object observed twice counts twice. A last test feeds one instance from four threads at once and
 * checks that every count survives. Small factory functions build the events; only the fields a
 * watcher reads carry meaningful values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/rule_json.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// Event verbs; times and agent ids play no part in any watcher.
AgentEvent usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read = 0,
                 std::uint64_t cache_write = 0, std::string model = "m1") {
  // In the token scenarios total_tokens is the sum of all four counts of this one event, not a
  // running total: usage(10, 20) answers 30, then usage(1, 2, 3, 4) answers 10. A sum past 64
  // bits, as in usage(UINT64_MAX, 1), is expected to stay at 18446744073709551615. In the cost
  // scenario one million input tokens cost 3.0 and one million output tokens 15.0, while cache
  // reads and writes cost nothing.
  return events::TokenUsage{"a", input, output, cache_read, cache_write, std::move(model), {}};
}
// Tool starts get no answer from the token watcher, but the memory watcher counts each one as a
// retrieval, as it does thinking.
AgentEvent start(std::string tool, Json args = Json::object()) {
  return events::ToolCallStart{"a", std::move(tool), std::move(args), {}};
}
// For context_quality, only a start whose tool is "Read" or "read" and whose arguments hold a text
// file_path counts. "READ", "read_file", a numeric path, an array and a "path" key are all passed
// over. Three reads of one path give a redundancy of 0, 0.5 and two thirds, that is 1 minus unique
// files over reads.
AgentEvent read(std::string path) { return start("Read", Json{{"file_path", path}}); }
// The tool name is always "bash". ms feeds latency, which counts errored calls too: 300 ms then an
// errored 100 ms give count 2 and a p50 of 300, the upper of the two middle values. Reliability
// counts is_error as a failure, and memory counts only a non-error end as a hit. Accuracy reads
// the content case-sensitively, so "failed" and "Error: x" leave its answer unchanged.
AgentEvent end(std::string content = "ok", bool is_error = false, std::uint64_t ms = 10) {
  return events::ToolCallEnd{"a", "bash", ToolResult{std::move(content), is_error, ms, 0}, {}};
}
// Cached calls get no token answer of their own; the two in the first scenario show up as a
// dedup_rate of 2.0 on the next usage.
AgentEvent cached() { return events::ToolCallCached{"a", "grep", {}}; }
// Counts as one failed operation for reliability and ends one active agent for orch.
AgentEvent failed() { return events::Failed{"a", "boom", {}}; }
// Ends one active agent for orch; the count stops at zero instead of going below it.
AgentEvent completed() { return events::Completed{"a", "done", {}}; }
// Leaves orch's active count as it is; orch begins at one active agent.
AgentEvent started() { return events::Started{"a", "task", {}}; }
// Each fork adds one active agent and one to total_forks.
AgentEvent forked() { return events::Forked{"a", "b", "sub", {}}; }
// Memory counts it as a retrieval; the thread test uses it as a probe whose answer leaves the
// context_quality and comm counts as they were.
AgentEvent thinking() { return events::ThinkingStart{"a", {}}; }
// Used as a first event to show a watcher's starting answer.
AgentEvent thinking_end() { return events::ThinkingEnd{"a", {}}; }
// comm counts every sent message and each distinct sender once; recipients never become
// participants, so x to y, z and w, then y to x, give two participants.
AgentEvent sent(std::string from, std::string to) {
  return events::MessageSent{std::move(from), {std::move(to)}, MessageContent{content::Text{"hi"}},
                             {}};
}
// comm answers received messages without counting them.
AgentEvent received(std::string from) {
  return events::MessageReceived{std::move(from), "x", MessageContent{content::Text{"hi"}}, {}};
}
// Each output adds one to memory's stored count, duplicates included, and in that scenario 4.0 to
// growth_rate_kb_hr. Diversity keys an output by its first 100 characters, so 100 "a" then "x" and
// 100 "a" then "y" make one approach, and two empty outputs make one.
AgentEvent output(std::string content) { return events::OutputComplete{"a", std::move(content), {}}; }

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The compact text of each answer, "-" for no answer: shows member order and
// whether a number was written as an integer or a real.
std::vector<std::string> answers(Watcher& watcher, const std::vector<AgentEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) {
    // Every event goes in order to the same watcher, so its state builds up; an empty optional
    // means the watcher did not answer this event.
    const auto answer = observe_json(watcher, event);
    texts.push_back(answer ? to_json_compact(*answer) : "-");
  }
  return texts;
}

// One row of the table: make returns a new watcher on each call, and expected holds one answer
// text per event.
struct Scenario {
  const char* name;
  std::function<std::shared_ptr<Watcher>()> make;
  std::vector<AgentEvent> events;
  std::vector<std::string> expected;
};

TEST(WatchersTest, Scenarios) {
  // Written by the library's own number writer, so the expected text matches whatever digits it
  // gives for 2/3 instead of spelling them out.
  const std::string two_thirds = json_number_text(2.0 / 3.0);
  // In every row the members of an expected text are in alphabetical order, reals keep a
  // fractional part even when whole, as 0.0, and counts are integers. Memory's hit_rate is 0.0
  // while there are no retrievals and can exceed 1: two hits over one retrieval give 2.0.
  const Scenario scenarios[] = {
      {"token: hit rate, dedup rate, this event's total, no answer for starts and cached calls",
       make_token_watcher,
       {usage(10, 20), start("grep"), cached(), cached(), usage(1, 2, 3, 4), thinking()},
       {R"({"cache_hit_rate":0.0,"dedup_rate":0.0,"dimension":"token","total_tokens":30,"waste_tokens":0})",
        "-", "-", "-",
        R"({"cache_hit_rate":0.5,"dedup_rate":2.0,"dimension":"token","total_tokens":10,"waste_tokens":0})",
        "-"}},
      {"token: a first usage with a cache read", make_token_watcher,
       {usage(0, 0, 1)},
       {R"({"cache_hit_rate":1.0,"dedup_rate":0.0,"dimension":"token","total_tokens":1,"waste_tokens":0})"}},
      {"token: a total beyond 64 bits stops at the largest value", make_token_watcher,
       {usage(UINT64_MAX, 1)},
       {R"({"cache_hit_rate":0.0,"dedup_rate":0.0,"dimension":"token","total_tokens":18446744073709551615,"waste_tokens":0})"}},
      {"cost: input and output priced, cache free, totals kept", make_cost_watcher,
       {usage(1'000'000, 0), usage(0, 1'000'000, 0, 0, "m2"), usage(0, 0, 500, 500), end()},
       {R"({"cost_per_turn":3.0,"dimension":"cost","model":"m1","total_cost":3.0,"turn_cost":3.0})",
        R"({"cost_per_turn":15.0,"dimension":"cost","model":"m2","total_cost":18.0,"turn_cost":15.0})",
        R"({"cost_per_turn":0.0,"dimension":"cost","model":"m1","total_cost":18.0,"turn_cost":0.0})",
        "-"}},
      {"latency: upper middle for an even count", make_latency_watcher,
       {end("x", false, 300), end("x", true, 100), usage(1, 1)},
       {R"({"count":1,"dimension":"latency","p50_ms":300.0,"p95_ms":300.0})",
        R"({"count":2,"dimension":"latency","p50_ms":300.0,"p95_ms":300.0})", "-"}},
      {"latency: a 0 ms call", make_latency_watcher,
       {end("x", false, 0)},
       {R"({"count":1,"dimension":"latency","p50_ms":0.0,"p95_ms":0.0})"}},
      {"accuracy: case-sensitive tests, failures and lint", make_accuracy_watcher,
       {end("Test passed"), end("3 tests passed"), end("1 FAILED", true), end("failed"),
        end("Error: x"), end("2 errors"), end("a warning"), start("bash")},
       {R"({"dimension":"accuracy","lint_errors":0,"test_pass_rate":1.0})",
        R"({"dimension":"accuracy","lint_errors":0,"test_pass_rate":1.0})",
        R"({"dimension":"accuracy","lint_errors":0,"test_pass_rate":0.5})",
        R"({"dimension":"accuracy","lint_errors":0,"test_pass_rate":0.5})",
        R"({"dimension":"accuracy","lint_errors":0,"test_pass_rate":0.5})",
        R"({"dimension":"accuracy","lint_errors":1,"test_pass_rate":0.5})",
        R"({"dimension":"accuracy","lint_errors":2,"test_pass_rate":0.5})", "-"}},
      {"accuracy: one result counts under all three", make_accuracy_watcher,
       {end("test passed, 1 FAILED, error")},
       {R"({"dimension":"accuracy","lint_errors":1,"test_pass_rate":0.5})"}},
      {"reliability: answers every event", make_reliability_watcher,
       {thinking(), failed(), end("ok"), end("bad", true), end("ok")},
       {R"({"dimension":"reliability","error_rate":0.0,"total_ops":0})",
        R"({"dimension":"reliability","error_rate":1.0,"total_ops":1})",
        R"({"dimension":"reliability","error_rate":0.5,"total_ops":2})",
        R"({"dimension":"reliability","error_rate":)" + json_number_text(2.0 / 3.0) +
            R"(,"total_ops":3})",
        R"({"dimension":"reliability","error_rate":0.5,"total_ops":4})"}},
      {"context_quality: repeated reads of one path", make_context_quality_watcher,
       {thinking(), read("/a"), read("/a"), read("/a")},
       {R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":0})",
        R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.5,"context_ratio":0.5,"dimension":"context_quality","redundancy_ratio":0.5,"unique_files":1})",
        R"({"context_pressure":)" + two_thirds + R"(,"context_ratio":)" + two_thirds +
            R"(,"dimension":"context_quality","redundancy_ratio":)" + two_thirds +
            R"(,"unique_files":1})"}},
      {"context_quality: only Read/read with a text file_path counts", make_context_quality_watcher,
       {start("read", Json{{"file_path", "/b"}}), start("READ", Json{{"file_path", "/b"}}),
        start("read_file", Json{{"file_path", "/b"}}), start("Read", Json{{"file_path", 7}}),
        start("Read", Json::array({"/b"})), start("Read", Json{{"path", "/b"}}),
        start("Read", Json{{"file_path", "/b"}})},
       {R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.0,"context_ratio":0.0,"dimension":"context_quality","redundancy_ratio":0.0,"unique_files":1})",
        R"({"context_pressure":0.5,"context_ratio":0.5,"dimension":"context_quality","redundancy_ratio":0.5,"unique_files":1})"}},
      {"comm: first event, one sender, received messages ignored", make_comm_watcher,
       {thinking_end(), sent("x", "y"), sent("x", "z"), received("q"), sent("x", "w"), sent("y", "x")},
       {R"({"dimension":"comm","participants":0,"total_messages":0})",
        R"({"dimension":"comm","participants":1,"total_messages":1})",
        R"({"dimension":"comm","participants":1,"total_messages":2})",
        R"({"dimension":"comm","participants":1,"total_messages":2})",
        R"({"dimension":"comm","participants":1,"total_messages":3})",
        R"({"dimension":"comm","participants":2,"total_messages":4})"}},
      {"orch: starts at one agent", make_orch_watcher,
       {thinking_end(), forked(), forked(), failed(), started()},
       {R"({"active_agents":1,"dimension":"orch","total_forks":0})",
        R"({"active_agents":2,"dimension":"orch","total_forks":1})",
        R"({"active_agents":3,"dimension":"orch","total_forks":2})",
        R"({"active_agents":2,"dimension":"orch","total_forks":2})",
        R"({"active_agents":2,"dimension":"orch","total_forks":2})"}},
      {"orch: never below zero", make_orch_watcher,
       {completed(), completed(), failed(), forked()},
       {R"({"active_agents":0,"dimension":"orch","total_forks":0})",
        R"({"active_agents":0,"dimension":"orch","total_forks":0})",
        R"({"active_agents":0,"dimension":"orch","total_forks":0})",
        R"({"active_agents":1,"dimension":"orch","total_forks":1})"}},
      {"memory: retrievals, hits and stores", make_memory_watcher,
       {thinking_end(), thinking(), start("grep"), end("ok"), end("bad", true), output("x"),
        output("y"), output("x")},
       {R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":0,"retrievals":0,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":0,"retrievals":1,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":0,"retrievals":2,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":4.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":1})",
        R"({"dimension":"memory","growth_rate_kb_hr":8.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":2})",
        R"({"dimension":"memory","growth_rate_kb_hr":12.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":3})"}},
      {"memory: hits without retrievals, then more hits than retrievals", make_memory_watcher,
       {end("ok"), end("ok"), thinking()},
       {R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":1,"retrievals":0,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":2,"retrievals":0,"stored":0})",
        R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":2.0,"hits":2,"retrievals":1,"stored":0})"}},
      {"diversity: first 100 characters, not bytes", make_diversity_watcher,
       {thinking_end(), output(repeat("\u00e9", 150)), output(repeat("\u00e9", 100) + "tail"),
        output(repeat("\u00e9", 50) + repeat("z", 100)), output(""), output(""),
        output(repeat("a", 100) + "x"), output(repeat("a", 100) + "y")},
       {R"({"dimension":"diversity","unique_approaches":0})",
        R"({"dimension":"diversity","unique_approaches":1})",
        R"({"dimension":"diversity","unique_approaches":1})",
        R"({"dimension":"diversity","unique_approaches":2})",
        R"({"dimension":"diversity","unique_approaches":3})",
        R"({"dimension":"diversity","unique_approaches":3})",
        R"({"dimension":"diversity","unique_approaches":4})",
        R"({"dimension":"diversity","unique_approaches":4})"}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh instance per scenario, so counts from an earlier row cannot leak in.
    const auto watcher = s.make();
    // Comparing whole vectors prints every answer of the scenario when one differs.
    EXPECT_EQ(answers(*watcher, s.events), s.expected);
  }
}

// For token, orch and comm, dimension() differs from name(), yet the "dimension" field of their
// JSON answers above carries the short name.
TEST(WatchersTest, NamesAndDimensions) {
  struct Row {
    std::function<std::shared_ptr<Watcher>()> make;
    const char* key;
    const char* dimension;
  };
  const Row rows[] = {
      {make_token_watcher, "token", "token_efficiency"},
      {make_latency_watcher, "latency", "latency"},
      {make_cost_watcher, "cost", "cost"},
      {make_accuracy_watcher, "accuracy", "accuracy"},
      {make_reliability_watcher, "reliability", "reliability"},
      {make_context_quality_watcher, "context_quality", "context_quality"},
      {make_orch_watcher, "orch", "orchestration"},
      {make_comm_watcher, "comm", "communication"},
      {make_memory_watcher, "memory", "memory"},
      {make_diversity_watcher, "diversity", "diversity"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const auto watcher = row.make();
    EXPECT_EQ(watcher->name(), row.key);
    EXPECT_EQ(watcher->dimension(), row.dimension);
  }
}

// With samples of 0 to n−1 ms, each value equals its index in sorted order. The expected p50 is
// therefore sorted[n / 2] and p95 sorted[floor(0.95 n)]: for n = 21 they are 10 and 19.
TEST(WatchersTest, LatencyPercentileIndices) {
  struct Case {
    std::size_t n, p50, p95;
  };
  const Case cases[] = {{1, 0, 0},   {2, 1, 1},    {4, 2, 3},    {20, 10, 19},
                        {21, 10, 19}, {40, 20, 38}, {60, 30, 57}, {100, 50, 95}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto watcher = make_latency_watcher();
    // Only the last answer is kept; it covers all samples fed so far.
    std::optional<Json> answer;
    // Sample i lasts i ms, fed largest first so only a sorted list finds them.
    for (std::size_t i = c.n; i-- > 0;) answer = observe_json(*watcher, end("x", false, i));
    // The latency watcher answers every ToolCallEnd, so the last answer holds all n samples.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["count"], c.n);
    EXPECT_EQ((*answer)["p50_ms"], static_cast<double>(c.p50));
    EXPECT_EQ((*answer)["p95_ms"], static_cast<double>(c.p95));
  }
}

// A watcher does not recognise an event it has already seen: feeding the same object twice gives
// total_ops 2.
TEST(WatchersTest, SameEventTwiceCountsTwice) {
  const auto watcher = make_reliability_watcher();
  const AgentEvent event = failed();
  observe_json(*watcher, event);
  EXPECT_EQ((*observe_json(*watcher, event))["total_ops"], 2u);
}

// Four threads feed the same three instances at once. One more event afterwards gives the totals,
// which match only if no update was lost.
TEST(WatchersTest, OneInstanceObservedFromSeveralThreadsLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 500;
  const auto latency = make_latency_watcher();
  const auto context = make_context_quality_watcher();
  const auto comm = make_comm_watcher();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        observe_json(*latency, end("x", false, i));
        // Paths "0" to "49" repeat ten times per thread, so the 2000 reads hold 50 unique files.
        observe_json(*context, read(std::to_string(i % 50)));
        // Each thread sends under its own id, so comm should see four participants.
        observe_json(*comm, sent(std::to_string(t), "b"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The extra call makes the count 2001 and yields an answer to read the totals from.
  const Json last_latency = *observe_json(*latency, end("x", false, 0));
  EXPECT_EQ(last_latency["count"], kThreads * kEventsPerThread + 1);
  // thinking() adds no read, so the ratio stays at 1 − 50/2000 = 0.975.
  const Json last_context = *observe_json(*context, thinking());
  EXPECT_EQ(last_context["unique_files"], 50u);
  EXPECT_DOUBLE_EQ(last_context["redundancy_ratio"].get<double>(),
                   1.0 - 50.0 / (kThreads * kEventsPerThread));
  const Json last_comm = *observe_json(*comm, thinking());
  EXPECT_EQ(last_comm["total_messages"], kThreads * kEventsPerThread);
  EXPECT_EQ(last_comm["participants"], kThreads);
}

}  // namespace
}  // namespace morva
