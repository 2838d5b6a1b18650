// The session views over sessions made by the ingest routes in process.
// The realistic 16-hook stream (stream_a) with the watcher and detector lists
// of the harness configuration emptied, so what is stored comes from the
// session rules alone: goldens written by hand, only the creation and
// completion times (and with them the duration) normalised. Then long sessions under the full rule
// set, and transcript totals at the top of the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <regex>
#include <string>

#include "ingest_server.h"
#include "morva/model/timestamp.h"

namespace morva::server {
namespace {

using testing::IngestServer;

// Sends a GET through the route table with handle_blocking and returns the body even on a failed
// status, so the caller's comparison still runs and shows what came back.
std::string get(IngestServer& server, const std::string& path) {
  HttpRequest request = make_request(HttpMethod::Get, path);
  request.headers.add("Host", "127.0.0.1:3000");
  HttpResponse response = handle_blocking(server.service(), std::move(request));
  // EXPECT rather than ASSERT: a wrong status is recorded without stopping the test, and the path
  // is printed to say which request it was.
  EXPECT_EQ(response.status, 200) << path;
  return response.body;
}

// Creation and completion times come from clocks the test does not hold.
std::string normalised(std::string text) {
  // Only string values match, since the pattern needs a quote on each side. "created_at":"2026-…"
  // becomes "created_at":"<time>", with $1 keeping the key name, while a null completed_at is left
  // as it is.
  static const std::regex kTimes(R"re("(created_at|completed_at)":"[^"]*")re");
  text = std::regex_replace(text, kTimes, R"("$1":"<time>")");
  // The pattern needs duration_secs to come right after duration_display, which is the key order
  // the writer produces. A negative number of seconds is also allowed. Both values are replaced
  // with "<d>" and 0, which is why the Analysis golden writes duration_secs 0 directly.
  static const std::regex kDuration(R"re("duration_display":"[^"]*","duration_secs":-?\d+)re");
  return std::regex_replace(text, kDuration, R"("duration_display":"<d>","duration_secs":0)");
}

// gtest builds a fresh fixture for each test, so every test sees session s1 built from scratch on
// its own server.
class RealisticStream : public ::testing::Test {
 protected:
  RealisticStream() {
    // The config changes before any event is posted, so all 16 envelopes of stream_a are processed
    // under the emptied watcher and detector lists.
    server_.ChangeConfig([](HarnessConfig& config) {
      config.watchers.clear();
      config.detectors.clear();
    });
    // The envelopes are posted in stream order, and that order gives the seq numbers 1 to 16 that
    // the goldens below rely on.
    for (const Json& envelope : testing::stream_a()) server_.Event(envelope);
  }
  IngestServer server_;
};

// This health golden is shared by the list, detail and analysis views. The first two are compared
// as raw text, so its key order and number forms such as 1.0 and null must match the writer
// exactly.
const char* const kHealth =
    R"({"agent_id":"root","dimensions":{"accuracy":1.0,"communication":null,"compliance":1.0,)"
    R"("context_quality":1.0,"cost":1.0,"diversity":null,"latency":1.0,"memory":null,)"
    R"("orchestration":1.0,"reliability":1.0,"security":1.0,"token_efficiency":1.0},)"
    R"("overall":1.0,"trend":"Stable"})";

// The 1/2 is the stream's two Bash calls, one of which failed, and confidence 0.5 is that same
// ratio.
const char* const kAccuracyRisk =
    R"({"category":"accuracy_risk","confidence":0.5,"description":"High tool error rate: 1/2 calls failed (50%). Review tool definitions and permissions.","severity":"Error"})";
const char* const kStaleContext =
    R"({"category":"stale_context","confidence":0.91,"description":"Context pressure at 91% )" "\u2014"
    R"( agent may be losing track of earlier context. Consider compacting or starting fresh.","severity":"Warning"})";
// Only the stale_context detection gets a strategy entry; the accuracy detection shows up only as
// a nudge action.
const char* const kStaleStrategy =
    R"({"detection":"stale_context","intervention":"Compact: reduce context from 91% to target 60%","strategy":"compact"})";
const char* const kAccuracyAction =
    R"({"action":"High tool error rate: 1/2 calls failed (50%). Review tool definitions and permissions.","strategy":"nudge"})";
// The action text repeats kStaleContext's description word for word.
const char* const kStaleAction =
    R"({"action":"Context pressure at 91% )" "\u2014"
    R"( agent may be losing track of earlier context. Consider compacting or starting fresh.","strategy":"compact"})";

TEST_F(RealisticStream, ListAndDetail) {
  // total_tokens 1800 is the 1500 input plus 300 output tokens shown in the analysis golden.
  EXPECT_EQ(normalised(get(server_, "/api/v1/sessions")),
            std::string(R"({"sessions":[{"agent_type":"claude-code","completed_at":"<time>","created_at":"<time>","health_score":)") +
                kHealth +
                R"(,"id":"s1","model":"claude-sonnet-4-5",)"
                R"("pipeline":{"detection_count":2,"event_count":16,"intervention_count":2,"observation_count":0},)"
                R"("status":"completed","stop_reason":"end_turn","task":"fix the failing parser test","tool_calls":4,"total_tokens":1800}],"total":1})");
  // In the detail view the detections, interventions and strategy results are listed in full,
  // while the list row gives only their counts.
  EXPECT_EQ(normalised(get(server_, "/api/v1/sessions/s1")),
            std::string(R"({"agent_type":"claude-code","completed_at":"<time>","created_at":"<time>","event_count":16,"health_score":)") +
                kHealth + R"(,"id":"s1","pipeline":{"detections":[)" + kAccuracyRisk + "," + kStaleContext +
                R"(],"interventions":[)" + kAccuracyAction + "," + kStaleAction +
                R"(],"observations":[],"strategy_results":[)" + kStaleStrategy +
                R"(],"total_detections":2,"total_interventions":2,"total_observations":0},)"
                R"("preset":"claude-code","result":null,"status":"completed","task":"fix the failing parser test"})");
}

TEST_F(RealisticStream, Analysis) {
  // at(second) pads to two digits: at(5) gives "2026-01-02T03:04:05+00:00" and at(14) gives
  // "2026-01-02T03:04:14+00:00". The stream's fixed event times are not normalised.
  const std::string t = "2026-01-02T03:04:";
  auto at = [&](int second) { return t + (second < 10 ? "0" : "") + std::to_string(second) + "+00:00"; };
  // The j delimiter is needed because the text contains `)"`, as in `started)","`, which would end
  // a plain raw string early.
  const std::string event_log =
      R"j([{"agent_id":"root","icon":"\u25B6","seq":1,"task":"(session started)","time":")j" + at(5) + R"(","type":"session_start"},)"
      R"({"estimated_tokens":7,"from":"user","icon":"\ud83d\udcac","seq":2,"text":"fix the failing parser test","text_len":27,"time":")" + at(6) + R"(","to":["root"],"type":"user_prompt"},)"
      R"({"agent_id":"root","args":{"file_path":"/repo/src/parser.js"},"args_display":"Read /repo/src/parser.js","icon":"\u2192","seq":3,"time":")" + at(7) + R"(","tool":"Read","type":"tool_start"},)"
      R"({"agent_id":"root","duration_ms":0,"icon":"\u2190","is_error":false,"result":"Read /repo/src/parser.js\nResult: line1\nline2","result_full_len":44,"seq":4,"status":"ok","time":")" + at(8) + R"(","token_count":0,"tool":"Read","type":"tool_end"},)"
      R"({"agent_id":"root","args":{"command":"npm test"},"args_display":"$ npm test","icon":"\u2192","seq":5,"time":")" + at(9) + R"(","tool":"Bash","type":"tool_start"},)"
      R"({"agent_id":"root","duration_ms":0,"icon":"\u2717","is_error":true,"result":"exit code 1","result_full_len":11,"seq":6,"status":"FAILED","time":")" + at(10) + R"(","token_count":0,"tool":"Bash","type":"tool_end"},)"
      R"({"agent_id":"root","args":{"file_path":"/repo/src/parser.js","new_string":"b","old_string":"a"},"args_display":"Edit \u2192 /repo/src/parser.js","icon":"\u2192","seq":7,"time":")" + at(11) + R"(","tool":"Edit","type":"tool_start"},)"
      R"({"agent_id":"root","duration_ms":0,"icon":"\u2190","is_error":false,"result":"Modified /repo/src/parser.js","result_full_len":28,"seq":8,"status":"ok","time":")" + at(12) + R"(","token_count":0,"tool":"Edit","type":"tool_end"},)"
      R"({"agent_id":"root","args":{"command":"npm test"},"args_display":"$ npm test","icon":"\u2192","seq":9,"time":")" + at(13) + R"(","tool":"Bash","type":"tool_start"},)"
      R"({"agent_id":"root","duration_ms":1200,"icon":"\u2190","is_error":false,"result":"Command: npm test\nResult: 12 tests passed","result_full_len":41,"seq":10,"status":"ok","time":")" + at(14) + R"(","token_count":1500,"tool":"Bash","type":"tool_end"},)"
      R"({"agent_id":"root","icon":"\u2192","seq":11,"text":"Claude needs your permission to use Bash","text_len":40,"time":")" + at(15) + R"(","type":"output"},)"
      R"({"agent_id":"root","current_ratio":0.85,"icon":"\ud83d\udcd0","pressure_pct":85,"seq":12,"time":")" + at(16) + R"(","trend":0.05,"type":"context_pressure"},)"
      R"({"agent_id":"root","current_ratio":0.91,"icon":"\ud83d\udcd0","pressure_pct":91,"seq":13,"time":")" + at(17) + R"(","trend":0.05,"type":"context_pressure"},)"
      R"({"child":"sub-1","icon":"\u2442","parent":"root","seq":14,"task":"explorer","time":")" + at(18) + R"(","type":"subagent_fork"},)"
      R"({"agent_id":"sub-1","icon":"\u2713","seq":15,"summary":"Subagent finished","time":")" + at(19) + R"(","type":"session_end"},)"
      R"({"agent_id":"root","icon":"\u2713","seq":16,"summary":"Session completed","time":")" + at(20) + R"(","type":"session_end"}])";
  // Events are grouped by hook. PreToolUse counts all 4 tool starts, while the 4 tool ends split
  // into 3 PostToolUse and 1 PostToolUseFailure by is_error. The Notification event has no time
  // field; its timestamp appears only inside the detail text.
  const std::string hook_trace =
      R"j([{"count":1,"description":"Session begins \u2014 first contact from agent","events":[{"detail":"(session started)","seq":1,"time":")j" + at(5) + R"("}],"hook":"SessionStart"},)"
      R"({"count":1,"description":"User submitted a prompt/message","events":[{"from":"user","seq":2,"text":"fix the failing parser test","time":")" + at(6) + R"("}],"hook":"UserPromptSubmit"},)"
      R"j({"count":4,"description":"Tool is about to be called (before execution)","events":[)j"
      R"({"args_display":"Read /repo/src/parser.js","seq":3,"time":")" + at(7) + R"(","tool":"Read"},)"
      R"({"args_display":"$ npm test","seq":5,"time":")" + at(9) + R"(","tool":"Bash"},)"
      R"({"args_display":"Edit \u2192 /repo/src/parser.js","seq":7,"time":")" + at(11) + R"(","tool":"Edit"},)"
      R"({"args_display":"$ npm test","seq":9,"time":")" + at(13) + R"(","tool":"Bash"}],"hook":"PreToolUse"},)"
      R"j({"count":3,"description":"Tool finished executing (result available)","events":[)j"
      R"({"duration_ms":0,"is_error":false,"result_preview":"Read /repo/src/parser.js\nResult: line1\nline2","seq":4,"time":")" + at(8) + R"(","token_count":0,"tool":"Read"},)"
      R"({"duration_ms":0,"is_error":false,"result_preview":"Modified /repo/src/parser.js","seq":8,"time":")" + at(12) + R"(","token_count":0,"tool":"Edit"},)"
      R"({"duration_ms":1200,"is_error":false,"result_preview":"Command: npm test\nResult: 12 tests passed","seq":10,"time":")" + at(14) + R"(","token_count":1500,"tool":"Bash"}],"hook":"PostToolUse"},)"
      R"({"count":1,"description":"Tool execution failed","events":[{"duration_ms":0,"is_error":true,"result_preview":"exit code 1","seq":6,"time":")" + at(10) + R"(","token_count":0,"tool":"Bash"}],"hook":"PostToolUseFailure"},)"
      R"({"count":2,"description":"Context compaction about to occur","events":[{"pressure_pct":85,"seq":12,"time":")" + at(16) + R"("},{"pressure_pct":91,"seq":13,"time":")" + at(17) + R"("}],"hook":"PreCompact"},)"
      R"({"count":1,"description":"Agent sent a notification","events":[{"detail":"OutputDelta { agent_id: \"root\", text: \"Claude needs your permission to use Bash\", timestamp: 2026-01-02T03:04:15Z }","seq":11}],"hook":"Notification"},)"
      R"({"count":1,"description":"Subagent was forked/spawned","events":[{"child":"sub-1","seq":14,"task":"explorer","time":")" + at(18) + R"("}],"hook":"SubagentStart"},)"
      R"({"count":2,"description":"Session ended normally","events":[{"detail":"Subagent finished","seq":15,"time":")" + at(19) + R"("},{"detail":"Session completed","seq":16,"time":")" + at(20) + R"("}],"hook":"SessionEnd"}])";
  // These are the four tool_end rows (seq 4, 6, 8 and 10), each carrying the args_display of the
  // tool_start before it.
  const std::string tool_instances =
      R"([{"args_display":"Read /repo/src/parser.js","duration_ms":0,"is_error":false,"result":"Read /repo/src/parser.js\nResult: line1\nline2","result_full_len":44,"seq":4,"time":")" + at(8) + R"(","token_count":0,"tool":"Read"},)"
      R"({"args_display":"$ npm test","duration_ms":0,"is_error":true,"result":"exit code 1","result_full_len":11,"seq":6,"time":")" + at(10) + R"(","token_count":0,"tool":"Bash"},)"
      R"({"args_display":"Edit \u2192 /repo/src/parser.js","duration_ms":0,"is_error":false,"result":"Modified /repo/src/parser.js","result_full_len":28,"seq":8,"time":")" + at(12) + R"(","token_count":0,"tool":"Edit"},)"
      R"({"args_display":"$ npm test","duration_ms":1200,"is_error":false,"result":"Command: npm test\nResult: 12 tests passed","result_full_len":41,"seq":10,"time":")" + at(14) + R"(","token_count":1500,"tool":"Bash"}])";
  // The stream holds a single prompt, and all four tool calls that follow it are credited to it.
  const std::string prompt_instances =
      R"([{"estimated_input_tokens":7,"first_response_latency_ms":0,"following_tokens":0,"following_tool_calls":4,"index":1,"seq":2,"text":"fix the failing parser test","text_len":27,"time":")" + at(6) + R"(","tools_after":[)"
      R"({"duration_ms":0,"is_error":false,"tool":"Read"},{"duration_ms":0,"is_error":true,"tool":"Bash"},{"duration_ms":0,"is_error":false,"tool":"Edit"},{"duration_ms":1200,"is_error":false,"tool":"Bash"}]}])";
  // Worked numbers: tokens_per_event is 1800/16 = 112.5, and output_to_input_ratio is 300/1500 =
  // 0.2. The cost is 1500×3/1e6 + 300×15/1e6 = 0.009, which floating point writes as
  // 0.009000000000000001. For Bash, 1 error in 2 calls gives error_rate_pct 50 and pct_of_total
  // 2/4 = 50, and the overall error rate is 1/4 = 25.
  const std::string expected =
      std::string(R"({"agent_type":"claude-code",)") +
      R"("context_analysis":{"avg_pressure_pct":91.0,"max_pressure_pct":91.0,"pressure_history":[91],"pressure_readings":1,"status":"critical"},)"
      R"("detection_details":[)" + kAccuracyRisk + "," + kStaleContext + "]," +
      R"("detector_report":{"by_category":[)"
      R"({"avg_confidence":0.5,"category":"accuracy_risk","count":1,"instances":[)" + kAccuracyRisk + R"(],"severity":"Error"},)"
      R"({"avg_confidence":0.91,"category":"stale_context","count":1,"instances":[)" + kStaleContext + R"(],"severity":"Warning"}],)"
      R"("interventions":[)" + kAccuracyAction + "," + kStaleAction + R"(],"strategies":[)" + kStaleStrategy +
      R"(],"total_detections":2,"total_interventions":2,"total_strategies":1},)"
      R"("duration_display":"<d>","duration_secs":0,"event_count":16,"event_log":)" + event_log +
      R"(,"health_score":)" + kHealth +
      R"(,"health_verdict":"Healthy \u2014 agent performing well across all dimensions","hook_trace":)" + hook_trace +
      R"(,"intervention_details":[)" + kAccuracyAction + "," + kStaleAction + "]," +
      R"("model":"claude-sonnet-4-5","model_family":"Claude Sonnet","observation_details":[],"preset":"claude-code",)"
      R"("prompt_history":[{"estimated_tokens":7,"index":1,"length":27,"text":"fix the failing parser test"}],)"
      R"("prompt_instances":)" + prompt_instances +
      R"(,"recommendations":["Low cache hit rate \u2014 enable prompt caching to reduce costs",)"
      R"("High tool error rate \u2014 review tool definitions and error handling",)"
      R"("Context pressure consistently high \u2014 compact more aggressively"],)"
      R"("session_id":"s1","session_summary":{"subagents_spawned":1,"total_detections":2,"total_events":16,"total_interventions":2,"total_observations":0,"total_strategies":1,"user_prompts":1},)"
      R"("status":"completed","stop_analysis":"\u2705 Completed: end_turn","stop_reason":"end_turn","strategy_details":[)" + kStaleStrategy + "]," +
      R"("task":"fix the failing parser test",)"
      R"j("token_analysis":{"cache_hit_pct":0.0,"cache_read_tokens":0,"cache_savings_usd":0.0,"cache_write_tokens":0,"data_source":"estimated (heuristic \u2014 use transcript hook for precision)",)j"
      R"("effective_cost_usd":0.009000000000000001,"gross_cost_usd":0.009000000000000001,"input_price_per_1m":3.0,"input_tokens":1500,"is_estimated":true,)"
      R"("output_price_per_1m":15.0,"output_to_input_ratio":0.2,"output_tokens":300,"tokens_per_event":112.5,"total_tokens":1800},)"
      R"("tool_instances":)" + tool_instances +
      R"(,"tool_summary":{"by_tool":[{"calls":2,"error_rate_pct":50.0,"errors":1,"pct_of_total":50.0,"tool":"Bash"},)"
      R"({"calls":1,"error_rate_pct":0.0,"errors":0,"pct_of_total":25.0,"tool":"Edit"},)"
      R"({"calls":1,"error_rate_pct":0.0,"errors":0,"pct_of_total":25.0,"tool":"Read"}],)"
      R"("error_rate_pct":25.0,"total_calls":4,"total_duration_ms":1200,"total_errors":1,"unique_tools":3}})";
  // Compared as text: the expected form is parsed and written by the same writer.
  EXPECT_EQ(normalised(get(server_, "/api/v1/sessions/s1/analysis")),
            normalised(to_json_compact(*parse_json(expected))));
}

// The caller relies on every GET here returning a JSON body.
Json get_json(IngestServer& server, const std::string& path) { return *parse_json(get(server, path)); }

// The envelopes of stream_a, sent again and again under `id`.
void post_cycled(IngestServer& server, const std::string& id, std::size_t count) {
  // The stream is copied once, so each iteration edits its own envelope and never the shared one.
  const std::vector<Json> stream = testing::stream_a();
  for (std::size_t i = 0; i < count; ++i) {
    // With 16 envelopes, 1001 posts make 62 full cycles (992 posts) plus the first 9 envelopes
    // again.
    Json envelope = stream[i % stream.size()];
    // Both the envelope's sessionId and the payload's session_id are rewritten, so the two fields
    // always name the same session.
    envelope["sessionId"] = id;
    envelope["payload"]["session_id"] = id;
    server.Event(envelope);
  }
}

std::vector<std::uint64_t> seqs_of(const Json& rows) {
  std::vector<std::uint64_t> out;
  // at("seq") throws on a row with no seq, so any such row fails the test.
  for (const Json& row : rows) out.push_back(row.at("seq").get<std::uint64_t>());
  return out;
}

// Every list of the report numbers each kept event once: strictly rising
// "seq" within each list, every event once in the hook trace, totals equal
// to list lengths.
void expect_one_seq_per_event(const Json& report, std::uint64_t kept) {
  for (const char* list : {"event_log", "tool_instances", "prompt_instances"}) {
    const auto seqs = seqs_of(report.at(list));
    // greater_equal finds the first pair where a value is not below the one after it. For example,
    // [4,6,8,10] passes, but [4,4] or [6,4] fails.
    EXPECT_TRUE(std::adjacent_find(seqs.begin(), seqs.end(), std::greater_equal<>()) == seqs.end()) << list;
    // Seqs run from 1 to kept, so none may be larger than kept.
    EXPECT_TRUE(seqs.empty() || seqs.back() <= kept) << list;
  }
  EXPECT_EQ(report.at("event_count"), report.at("event_log").size());
  std::vector<std::uint64_t> traced;
  for (const Json& group : report.at("hook_trace")) {
    // Each group's count must equal the length of its own events list.
    EXPECT_EQ(group.at("count"), group.at("events").size());
    for (std::uint64_t seq : seqs_of(group.at("events"))) traced.push_back(seq);
  }
  // After sorting, the trace must equal exactly 1..kept. For kept=16 that is 1 to 16, so a
  // missing, repeated or extra seq fails.
  std::sort(traced.begin(), traced.end());
  std::vector<std::uint64_t> all(kept);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(traced, all);
  // The summary and detector totals are checked against the actual list lengths rather than
  // against fixed numbers, so the check also works for the long session.
  const Json& summary = report.at("session_summary");
  const Json& detector = report.at("detector_report");
  EXPECT_EQ(summary.at("total_detections"), report.at("detection_details").size());
  EXPECT_EQ(summary.at("total_interventions"), report.at("intervention_details").size());
  EXPECT_EQ(summary.at("total_strategies"), report.at("strategy_details").size());
  EXPECT_EQ(detector.at("total_detections"), report.at("detection_details").size());
  EXPECT_EQ(detector.at("total_interventions"), detector.at("interventions").size());
  EXPECT_EQ(detector.at("total_strategies"), detector.at("strategies").size());
}

// One server holds both s1 and "long", so the checks on the long session run with another session
// in the store.
TEST(SessionIngestViews, FullRuleSetOverTheRealisticStreamAndAThousandAndOneEvents) {
  IngestServer server;
  for (const Json& envelope : testing::stream_a()) server.Event(envelope);
  expect_one_seq_per_event(get_json(server, "/api/v1/sessions/s1/analysis"), 16);

  post_cycled(server, "long", 1001);
  const Json detail = get_json(server, "/api/v1/sessions/long");
  // The detail view reports the events it keeps, which is 1000 here, while the pipeline counter in
  // the list row counts all 1001 posts.
  EXPECT_EQ(detail.at("event_count"), 1000) << "the kept list";
  const Json list = get_json(server, "/api/v1/sessions");
  for (const Json& row : list.at("sessions")) {
    if (row.at("id") == "long") {
      EXPECT_EQ(row.at("pipeline").at("event_count"), 1001) << "the counter";
    }
  }
  const Json report = get_json(server, "/api/v1/sessions/long/analysis");
  // The summary total uses the counter, not the number of kept events.
  EXPECT_EQ(report.at("session_summary").at("total_events"), 1001);
  // The rate divides by 1001, the counter, and not by the 1000 kept events. It is compared
  // exactly, so the expected value is computed as a double division in the same way.
  EXPECT_EQ(report.at("token_analysis").at("tokens_per_event"),
            static_cast<double>(report.at("token_analysis").at("total_tokens").get<std::uint64_t>()) / 1001.0);
  // Passing kept=1000 requires the report to number its kept events 1..1000, even though more
  // events were posted.
  expect_one_seq_per_event(report, 1000);
}

TEST(SessionIngestViews, TranscriptTotalsAtTheTopStaySaturatedAndFinite) {
  IngestServer server;
  // The first envelope of stream_a, renamed t1, makes the session before the transcript arrives;
  // in the id tests a transcript body creates no session.
  Json start = testing::stream_a().front();
  start["sessionId"] = "t1";
  server.Event(start);
  // 18446744073709551615 is 2^64−1, the top of uint64. Adding even the 1 output token would pass
  // that top.
  server.PostJson("/api/v1/ingest/transcript",
                  *parse_json(R"({"sessionId":"t1","totalInputTokens":18446744073709551615,"totalOutputTokens":1,"models":["claude-opus-4"]})"));

  const Json list = get_json(server, "/api/v1/sessions");
  ASSERT_EQ(list.at("total"), 1);
  // The check is done as text so the integer is compared exactly; a double cannot hold 2^64−1
  // exactly.
  EXPECT_EQ(to_json_compact(list.at("sessions")[0].at("total_tokens")), "18446744073709551615");
  const Json report = get_json(server, "/api/v1/sessions/t1/analysis");
  const Json& tokens = report.at("token_analysis");
  EXPECT_EQ(to_json_compact(tokens.at("total_tokens")), "18446744073709551615");
  // Each derived value must still be a JSON float, and its text is printed on failure.
  for (const char* key : {"gross_cost_usd", "effective_cost_usd", "tokens_per_event", "output_to_input_ratio",
                          "cache_hit_pct", "cache_savings_usd"}) {
    EXPECT_TRUE(tokens.at(key).is_number_float()) << key << " " << to_json_compact(tokens.at(key));
  }
  // The flag makes the test fail if no token_usage row appears at all, rather than passing the
  // loop with nothing checked.
  bool usage_row = false;
  for (const Json& row : report.at("event_log")) {
    if (row.at("type") != "token_usage") continue;
    usage_row = true;
    EXPECT_EQ(to_json_compact(row.at("total")), "18446744073709551615");
  }
  EXPECT_TRUE(usage_row);
  // No cache tokens are reported, so the cache recommendation comes first in the list.
  EXPECT_EQ(report.at("recommendations")[0], "Low cache hit rate \u2014 enable prompt caching to reduce costs");
}

}  // namespace
}  // namespace morva::server
