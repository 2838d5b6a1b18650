// Transcript totals through the real route table.
#include <gtest/gtest.h>

#include <string>

#include "ingest_server.h"
#include "kept_events_support.h"

namespace morva::server {
namespace {

using testing::IngestLog;
using testing::IngestServer;

// Drives the transcript-totals route of a live ingest server and checks how it changes session
// "t": running token totals, the chosen model name, the kept events and the log. SetUp must run
// first, because the route changes only a session that already exists. Post and Look are the
// shared helpers: one sends a body and parses the answer, the other inspects the session
// afterwards. The edge-case table runs in order against one session, so each row's expected totals
// include everything the earlier rows added.
class TranscriptTotals : public ::testing::Test {
 protected:
  // Creates session "t" through the event route, which also counts one event; the transcript posts
  // below never raise that count.
  void SetUp() override { server_.Event(Json::object({{"sessionId", "t"}, {"hookName", "PreToolUse"}})); }

  Json Post(const std::string& body) {
    HttpResponse response = server_.Post("/api/v1/ingest/transcript", body);
    EXPECT_EQ(response.status, 200) << body;
    // A body that fails to parse becomes an empty Json, so a field check fails instead of the test
    // crashing.
    return parse_json(response.body).value_or(Json());
  }
  template <class F>
  void Look(F look) {
    // ASSERT_NE exits only this lambda, so a missing session skips the checks inside `look` and is
    // still reported as a failure.
    server_.WithSession("t", [&](const Session* s) {
      ASSERT_NE(s, nullptr);
      look(*s);
    });
  }

  IngestServer server_;
};

TEST_F(TranscriptTotals, AddToTheTotalsAndAppendOneTokenUsageEvent) {
  IngestLog log;
  const std::string body =
      R"({"sessionId":"t","totalInputTokens":100,"totalOutputTokens":50,"totalCacheRead":10,"totalCacheWrite":5,"models":["claude-sonnet-4-6","claude-opus-4-8"]})";
  EXPECT_EQ(to_json_compact(Post(body)), R"({"sessionId":"t","status":"ok","synced":true})");
  // Sending the same body twice doubles every total (100 + 100 = 200), showing the route adds to
  // the totals rather than replacing them.
  Post(body);
  Look([](const Session& s) {
    EXPECT_EQ(s.total_input_tokens, 200u);
    EXPECT_EQ(s.total_output_tokens, 100u);
    EXPECT_EQ(s.total_cache_read, 20u);
    EXPECT_EQ(s.total_cache_write, 10u);
    EXPECT_EQ(s.model_name, "claude-sonnet-4-6");
    EXPECT_EQ(s.event_count, 1u);  // the transcript events are kept, not counted
    // The SetUp event plus one token-usage event per post gives three; only the two transcript
    // events carry a stored hook name.
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events.back().to_text(),
              R"({"type":"token_usage","agent_id":"t","input":100,"output":50,"cache_read":10,"cache_write":5,"model":"claude-sonnet-4-6","timestamp":"2026-03-04T05:06:07Z"})");
    EXPECT_EQ(testing::stored_hook_names(s.events), (std::vector<std::string>{"Transcript", "Transcript"}));
  });
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Received transcript data session_id=t",
                                                   "Received transcript data session_id=t"}));
}

// Rows build on each other: row three adds input 1 and then row four adds output 1, so the
// expected totals read 1,0 and then 1,1.
TEST_F(TranscriptTotals, EdgeCases) {
  struct Case {
    const char* name;
    const char* body;
    std::uint64_t input, output, cache_read;
    std::size_t events;
    std::optional<std::string> model;
    const char* event_model;  // of the last event, when one was added
  } const cases[] = {
      {"input and output 0 change nothing", R"({"sessionId":"t","totalCacheRead":500})", 0, 0, 0, 1, std::nullopt, nullptr},
      {"counts of other kinds are 0",
       R"({"sessionId":"t","totalInputTokens":-5,"totalOutputTokens":1.5,"totalCacheRead":100.0,"totalCacheWrite":"100"})",
       0, 0, 0, 1, std::nullopt, nullptr},
      {"no models", R"({"sessionId":"t","totalInputTokens":1})", 1, 0, 0, 2, std::nullopt, "unknown"},
      {"unknown never names the model", R"({"sessionId":"t","totalOutputTokens":1,"models":["unknown"]})", 1, 1, 0, 3,
       std::nullopt, "unknown"},
      {"first string of the models", R"({"sessionId":"t","totalOutputTokens":1,"models":[1,"m1","m2"]})", 1, 2, 0, 4,
       "m1", "m1"},
      {"a named session keeps its model", R"({"sessionId":"t","totalInputTokens":1,"models":["m9"]})", 2, 2, 0, 5,
       "m1", "m9"},
      {"an unknown id changes nothing", R"({"sessionId":"other","totalInputTokens":7})", 2, 2, 0, 5, "m1", "m9"},
      {"no id is the empty id", R"({"totalInputTokens":7})", 2, 2, 0, 5, "m1", "m9"},
  };
  for (const Case& c : cases) {
    const Json answer = Post(c.body);
    // Every row answers synced true, including those that change nothing.
    EXPECT_EQ(answer["synced"], true) << c.name;
    Look([&](const Session& s) {
      EXPECT_EQ(s.total_input_tokens, c.input) << c.name;
      EXPECT_EQ(s.total_output_tokens, c.output) << c.name;
      EXPECT_EQ(s.total_cache_read, c.cache_read) << c.name;
      EXPECT_EQ(s.events.size(), c.events) << c.name;
      EXPECT_EQ(s.model_name, c.model) << c.name;
      if (c.event_model) {
        // Checked only when a row appends an event; rows that add zero input and zero output
        // append none.
        EXPECT_EQ(s.events.back().get_if<events::TokenUsage>()->model, c.event_model) << c.name;
      }
      });
  }
  // A body with no sessionId echoes back an empty id.
  EXPECT_EQ(Post(R"({"totalInputTokens":7})")["sessionId"], "");
  // The unknown ids used above never create a session, so "t" is still the only one.
  EXPECT_EQ(server_.SessionCount(), 1u);
}

TEST_F(TranscriptTotals, TotalsStopAtTheLargestCount) {
  Post(R"({"sessionId":"t","totalInputTokens":18446744073709551615,"totalOutputTokens":18446744073709551615,"totalCacheRead":18446744073709551615,"totalCacheWrite":18446744073709551615})");
  // Each total is already at the largest uint64 value; adding 1 leaves it there instead of
  // wrapping to 0.
  Post(R"({"sessionId":"t","totalInputTokens":1,"totalOutputTokens":1,"totalCacheRead":1,"totalCacheWrite":1})");
  Look([](const Session& s) {
    EXPECT_EQ(s.total_input_tokens, UINT64_MAX);
    EXPECT_EQ(s.total_output_tokens, UINT64_MAX);
    EXPECT_EQ(s.total_cache_read, UINT64_MAX);
    EXPECT_EQ(s.total_cache_write, UINT64_MAX);
    // The event carries the reported counts, not the totals.
    EXPECT_EQ(s.events.back().get_if<events::TokenUsage>()->input, 1u);
  });
}

TEST_F(TranscriptTotals, AFullSessionStaysAtOneThousandEventsAndNames) {
  std::vector<Json> elements(1000, Json::object({{"sessionId", "u"}, {"hookName", "Other"}}));
  // Fills session "u" to exactly the 1000-event cap before the transcript post.
  server_.PostJson("/api/v1/ingest/batch", Json::object({{"events", elements}}));
  Post(R"({"sessionId":"u","totalInputTokens":1})");
  server_.WithSession("u", [](const Session* found) {
    ASSERT_NE(found, nullptr);
    const Session& s = *found;
    // The new token-usage event pushes out the oldest one, so both the event count and the count
    // of stored names stay at 1000.
    EXPECT_EQ(s.events.size(), 1000u);
    EXPECT_EQ(testing::stored_hook_names(s.events).size(), 1000u);
    EXPECT_EQ(testing::stored_hook_names(s.events).back(), "Transcript");
    EXPECT_TRUE(s.events.back().is<events::TokenUsage>());
  });
}

}  // namespace
}  // namespace morva::server
