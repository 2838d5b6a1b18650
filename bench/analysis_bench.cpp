// The analysis report, measured two ways.
//
// Through the real routes in process: sessions fed by POST /api/v1/ingest/event
// with 200, 2,000 and 20,000 events of a tool-heavy mix (1 KB tool results);
// ingest keeps 1,000 events, so the larger two sit at that cap. Median per
// request and per kept event of GET .../analysis, and the p99 of ingest into
// another session while reports loop, against idle.
//
// In process: the report over sessions made directly with 200, 2,000 and
// 20,000 kept events, beside writing the same events as compact JSON text
// (the least any report of them must do).
//
// The prompt history, by name ("analysis of 50 prompts of 260 kB", "analysis
// of 14 prompts of 1.9 MB"): the report as sent (written from the kept
// prompts a frame at a time) beside the report built whole, side by side in
// one run, and what each builds before its first byte goes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "analysis/report_stream.h"
#include "analysis/session_analysis.h"
#include "http/answer_body.h"
#include "morva/model/json.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"
#include "session/session.h"

namespace {

using namespace morva;
using namespace morva::server;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRequests = 50;
const std::string kResult(1024, 'r');

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

template <typename F>
double median_ms(F&& work) {
  std::vector<double> times;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = SteadyClock::now();
    work();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// ---- through the routes ------------------------------------------------------

// Event i of the mix: a prompt, then Read and Bash calls with 1 KB results,
// a notification and a compaction, as the hook scripts post them.
Json envelope(const std::string& id, std::size_t i) {
  static const char* const kHooks[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "PreToolUse",
                                       "PostToolUse", "Notification", "PreCompact"};
  const std::string hook = kHooks[i % 7];
  const std::string tool = i % 7 < 3 ? "Read" : i % 7 < 5 ? "Bash" : "";
  Json payload = Json::object({{"hook_event_name", hook}, {"session_id", id}});
  if (hook == "UserPromptSubmit") payload["prompt"] = "fix the failing parser test";
  if (!tool.empty()) {
    payload["tool_name"] = tool;
    payload["tool_input"] = tool == "Read" ? Json::object({{"file_path", "/repo/src/parser.js"}})
                                           : Json::object({{"command", "npm test"}});
  }
  if (hook == "PostToolUse") payload["tool_response"] = kResult;
  if (hook == "Notification") payload["message"] = "Claude needs your permission to use Bash";
  if (hook == "PreCompact") payload["context_ratio"] = 0.5;
  return Json::object({{"agentClass", "claude-code"}, {"sessionId", id}, {"agentId", "root"},
                       {"hookName", hook}, {"toolName", tool}, {"payload", payload},
                       {"timestamp", std::uint64_t(1767323045000 + i)}});
}

HttpRequest request(HttpMethod method, const std::string& path, std::string body = {}) {
  HttpRequest r = make_request(method, path, std::move(body));
  r.headers.add("Host", "127.0.0.1:3000");
  if (method == HttpMethod::Post) r.headers.add("Content-Type", "application/json");
  return r;
}

double post_ms(const HttpService& service, const std::string& id, std::size_t i) {
  const auto start = SteadyClock::now();
  handle_blocking(service, request(HttpMethod::Post, "/api/v1/ingest/event", to_json_compact(envelope(id, i))));
  return ms_since(start);
}

void through_the_routes() {
  SessionStore store;
  HttpService service(create_router(store), OriginPolicy::for_port(3000));
  std::printf("through the routes (GET .../analysis of ingested sessions)\n");
  std::printf("%10s %8s %14s %18s\n", "ingested", "kept", "report ms", "report us/event");
  std::vector<double> per_event;
  double at_2000 = 0, at_20000 = 0;
  for (std::size_t ingested : {200u, 2000u, 20000u}) {
    const std::string id = "bench-" + std::to_string(ingested);
    for (std::size_t i = 0; i < ingested; ++i) post_ms(service, id, i);
    const std::size_t kept = store.find(id)->read_blocking()->events.size();
    const double report = median_ms([&] {
      handle_blocking(service, request(HttpMethod::Get, "/api/v1/sessions/" + id + "/analysis"));
    });
    per_event.push_back(report * 1000.0 / static_cast<double>(kept));
    if (ingested == 2000) at_2000 = report;
    if (ingested == 20000) at_20000 = report;
    std::printf("%10zu %8zu %14.3f %18.3f\n", ingested, kept, report, per_event.back());
  }
  const auto [lo, hi] = std::minmax_element(per_event.begin(), per_event.end());
  std::printf("max/min per-kept-event cost: %.2f (target <= 1.5)\n", *hi / *lo);
  std::printf("20,000 ingested / 2,000 ingested: %.2f (target <= 1.2)\n", at_20000 / at_2000);

  // Ingest into another session, idle and while reports of the full session loop.
  std::vector<double> idle, busy;
  for (std::size_t i = 0; i < 1000; ++i) idle.push_back(post_ms(service, "other-idle", i));
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) handle_blocking(service, request(HttpMethod::Get, "/api/v1/sessions/bench-20000/analysis"));
  });
  for (std::size_t i = 0; i < 1000; ++i) busy.push_back(post_ms(service, "other-busy", i));
  stop = true;
  reporter.join();
  std::printf("ingest p99: idle %.3f ms, beside looping reports %.3f ms (ratio %.2f)\n\n",
              percentile(idle, 0.99), percentile(busy, 0.99), percentile(busy, 0.99) / percentile(idle, 0.99));
}

// ---- in process ----------------------------------------------------------------

Session make_session(std::size_t kept) {
  Session s = Session::create("bench", "bench task", "claude-code", "claude-code");
  const Timestamp t0 = Timestamp::now();
  for (std::size_t i = 0; s.events.size() < kept; ++i) {
    const Timestamp t{t0.seconds + static_cast<std::int64_t>(i), 0};
    s.events.push_back(events::MessageSent{"user", {}, MessageContent{content::Text{"fix the failing parser test"}}, t});
    s.events.push_back(events::ToolCallStart{"root", "Read", Json::object({{"file_path", "/repo/src/parser.js"}}), t});
    s.events.push_back(events::ToolCallEnd{"root", "Read", ToolResult{kResult, false, 12, 0}, t});
    s.events.push_back(events::ToolCallStart{"root", "Bash", Json::object({{"command", "npm test"}}), t});
    s.events.push_back(events::ToolCallEnd{"root", "Bash", ToolResult{kResult, i % 4 == 0, 1200, 0}, t});
    s.events.push_back(events::ContextPressure{"root", 0.85, 0.05, t});
    s.events.push_back(events::OutputDelta{"root", "Claude needs your permission to use Bash", t});
  }
  while (s.events.size() > kept) s.events.pop_back();
  s.event_count = kept;
  s.tool_counts = {{"Read", kept / 7}, {"Bash", kept / 7}};
  s.tool_errors = {{"Bash", kept / 28}};
  for (int i = 0; i < 200; ++i) s.observations.push(Json::object({{"dimension", "token"}, {"total_tokens", std::uint64_t(i)}}), 200);
  return s;
}

void in_process() {
  std::printf("in process (report and its text, beside the events as compact JSON)\n");
  std::printf("%10s %14s %18s %14s %10s\n", "kept", "report ms", "report us/event", "ceiling ms", "ratio");
  std::vector<double> per_event;
  for (std::size_t kept : {200u, 2000u, 20000u}) {
    const Session s = make_session(kept);
    std::size_t sink = 0;
    // The report as the route serves it.
    const double report = median_ms([&] { sink += build_analysis_report(s).text().size(); });
    const double ceiling = median_ms([&] {
      std::string text;
      for (const AgentEvent& e : s.events) e.write_json(text);
      sink += text.size();
    });
    per_event.push_back(report * 1000.0 / static_cast<double>(kept));
    std::printf("%10zu %14.3f %18.3f %14.3f %10.2f%s\n", kept, report, per_event.back(), ceiling,
                report / ceiling, sink == 0 ? " " : "");
  }
  const auto [lo, hi] = std::minmax_element(per_event.begin(), per_event.end());
  std::printf("max/min per-kept-event cost: %.2f (target <= 1.5)\n", *hi / *lo);
}

// Every byte of `body`, frame by frame; the total.
std::size_t drained(StreamBody& body) {
  std::size_t bytes = 0;
  for (;;) {
    BodyPoll next = body.poll(StreamBody::Clock::now());
    if (next.kind != BodyPoll::Kind::Frame) return bytes;
    bytes += next.frame.text().size();
  }
}

void prompt_history() {
  std::printf("prompt history (the report as sent, beside the report built whole)\n");
  std::printf("%-36s %12s %10s %10s %8s %14s %14s\n", "scenario", "answer MB", "sent ms", "built ms", "ratio",
              "sent builds", "built builds");
  struct Scenario {
    const char* name;
    std::size_t prompts;
    std::size_t bytes;
  };
  for (const Scenario& scenario : {Scenario{"analysis of 50 prompts of 260 kB", 50, 260'000},
                                   Scenario{"analysis of 14 prompts of 1.9 MB", 14, 1'900'000}}) {
    Session s = make_session(2000);
    s.completed_at = s.created_at;  // the same duration in every report, so the sizes compare
    for (std::size_t i = 0; i < scenario.prompts; ++i) {
      s.prompt_history.push_back(std::to_string(i) + " caf\u00e9 \"" + std::string(scenario.bytes, 'p'));
    }
    std::size_t answer = 0, sent_builds = 0;
    const double sent = median_ms([&] {
      auto body = analysis_report_body(s);
      sent_builds = body->built_bytes();
      answer = drained(*body);
    });
    // What the body built before: the short members with the prompts' text.
    std::string members;
    append_json_compact(members, analysis_report_members(s, Timestamp::now, s.events.size()));
    std::size_t whole = 0;
    const double built = median_ms([&] { whole = build_analysis_report(s).text().size(); });
    std::printf("%-36s %12.1f %10.3f %10.3f %8.2f %14zu %14zu%s\n", scenario.name, static_cast<double>(answer) / 1e6,
                sent, built, sent / built, sent_builds, members.size(), whole == answer ? "" : " (sizes differ)");
  }
}

}  // namespace

int main() {
  through_the_routes();
  in_process();
  prompt_history();
  return 0;
}
