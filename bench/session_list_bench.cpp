// The session list over a large store: resident memory and time.
//
// N sessions (default 100,000) shaped as ingest leaves them: a UUID id, a
// task of about 70 bytes, a health score, four tools, a few events,
// observations and findings. The list is built 12 times on a pool of four
// threads, as a server's workers would answer 12 requests; the resident set
// is read after the load and after the 12 builds.
//
// Two builders, one after the other in this process:
// - "text": the served form, each row's fields copied under its session's
//   read lock and the answer written as text with no lock held;
// - "json": the rows as one Json value, then its compact text, the form the
//   tests compare against.
// Their resident sets are read after each one's 12 builds (the Json figure
// starts from where the text builds left the process).
//
// Time: every call starts with the caches evicted (a buffer twice the
// last-level cache written first; freed before the resident set is read), as
// a server's store is not cache-resident between requests. Each list call
// is paired with a walk, which reads the fields a row shows (every byte of
// its texts) and builds nothing: the memory's own share. Every one reads
// the sessions one at a time, each under its own read lock, as the route
// does. Medians of the 12 calls; "rows ms" is the share of a call spent
// reading the rows.
//
// Usage: session_list_bench [sessions]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "morva/model/json.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"
#include "base/run_to_completion.h"
#include "session/store.h"
#include "views/sessions.h"
#include "cache_evictor.h"

namespace {

using namespace morva;
using namespace morva::server;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBuilds = 12;
constexpr int kWorkers = 4;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A UUID-shaped id that is the same in every run.
std::string session_id(std::size_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08zx-%04zx-4%03zx-8%03zx-%012zx", n * 2654435761u % 0xffffffffu,
                n % 0xffff, n % 0xfff, (n * 7) % 0xfff, n * 40503u);
  return text;
}

Session make_session(std::size_t n) {
  const std::string id = session_id(n);
  Session s = Session::create(id, "Refactor the request parser in module " + std::to_string(n % 97) +
                                      " and add tests for its edge cases",
                              "claude-code", "claude-code");
  // Seven seconds apart with a millisecond part; every tenth shares its
  // predecessor's time, so the sort meets ties.
  const std::size_t slot = n - (n % 10 == 9 ? 1 : 0);
  s.created_at = Timestamp{1772600000 + static_cast<std::int64_t>(slot) * 7,
                           static_cast<std::uint32_t>(slot % 1000) * 1'000'000};
  constexpr SessionStatus kStatuses[] = {SessionStatus::Running, SessionStatus::Completed,
                                         SessionStatus::Completed, SessionStatus::Failed};
  s.status = kStatuses[n % 4];
  if (s.status != SessionStatus::Running) {
    s.completed_at = Timestamp{s.created_at.seconds + 600 + static_cast<std::int64_t>(n % 300), 0};
    s.stop_reason = "Session ended via Stop (tokens estimated from 12 events, 5 tool calls)";
  }
  if (n % 3 != 0) s.model_name = "claude-sonnet-4-5";
  if (n % 10 != 0) {
    HealthDimensions d;
    d.token_efficiency = static_cast<double>(n % 89) / 89.0;
    d.latency = 1.0 - static_cast<double>(n % 50) / 200.0;
    d.cost = 0.9731;
    d.accuracy = 1.0;
    d.orchestration = 1.0;
    d.security = n % 7 == 0 ? 0.7 : 1.0;
    d.reliability = 1.0;
    d.context_quality = 1.0 - static_cast<double>(n % 13) / 17.0;
    d.compliance = 1.0;
    s.health_score = HealthScore{"root", 0.8 + static_cast<double>(n % 997) / 7919.0, d, HealthTrend::Stable};
  }
  s.total_input_tokens = 1200 + n % 5000;
  s.total_output_tokens = 300 + n % 700;
  s.total_cache_read = 40000;
  s.tool_counts = {{"Bash", 4}, {"Edit", 2}, {"Grep", 3}, {"Read", 7}};
  s.tool_errors = {{"Bash", 1}};
  s.event_count = 12;
  s.events.push_back(events::Started{"root", s.task, s.created_at});
  for (int call = 0; call < 2; ++call) {
    s.events.push_back(events::ToolCallStart{"root", "Read", Json::object({{"file_path", "src/parser.cpp"}}),
                                             s.created_at});
    s.events.push_back(events::ToolCallEnd{"root", "Read", ToolResult{std::string(200, 'x'), false, 12, 100},
                                           s.created_at});
  }
  for (int i = 0; i < 4; ++i) {
    s.observations.push(Json::object({{"dimension", "token"}, {"cache_hit_rate", 0.5}, {"total_tokens", 1500}}),
                        200);
  }
  s.detections.assign(2, Json::object({{"category", "loop"}, {"confidence", 0.85}, {"severity", "Warning"}}));
  s.interventions.assign(1, Json::object({{"action", "Nudge"}, {"strategy", "nudge"}}));
  s.prompt_history.push_back(s.task);
  return s;
}

SessionStore make_store(std::size_t sessions) {
  SessionStore store;
  for (std::size_t n = 0; n < sessions; ++n) store.put(make_session(n));
  return store;
}

// One call's figures.
struct Call {
  double total_ms = 0;  // from taking the lock to the answer's text
  double held_ms = 0;   // reading the rows, each under its session's lock
  std::size_t bytes = 0;
};

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Call text_list(const SessionStore& store) {
  Call call;
  const auto start = SteadyClock::now();
  SessionListSnapshot snapshot;
  snapshot.reserve(store.size());
  run_to_completion(
      store.read_each([&snapshot](const std::string& id, const Session& s) { snapshot.add(id, s); }));
  call.held_ms = ms(SteadyClock::now() - start);
  const std::string text = snapshot.text();
  call.total_ms = ms(SteadyClock::now() - start);
  call.bytes = text.size();
  return call;
}

Call json_list(const SessionStore& store) {
  Call call;
  const auto start = SteadyClock::now();
  std::vector<Json> rows;
  rows.reserve(store.size());
  run_to_completion(store.read_each(
      [&rows](const std::string& id, const Session& s) { rows.push_back(session_summary_json(id, s)); }));
  call.held_ms = ms(SteadyClock::now() - start);
  // Released after the clock stops, as the text list's rows are.
  const Json list = session_list_json(std::move(rows));
  const std::string text = to_json_compact(list);
  call.total_ms = ms(SteadyClock::now() - start);
  call.bytes = text.size();
  return call;
}

// Reads every byte of a text.
std::uint64_t read_text(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '"'));
}

// The floor under the list: read what a row shows (every byte of its texts),
// build nothing.
Call walk_only(const SessionStore& store) {
  Call call;
  const auto start = SteadyClock::now();
  std::uint64_t sum = 0;
  run_to_completion(store.read_each([&sum](const std::string& id, const Session& s) {
    sum += read_text(id) + read_text(s.task) + read_text(s.agent_type) + static_cast<std::uint64_t>(s.status);
    sum += static_cast<std::uint64_t>(s.created_at.seconds) + (s.completed_at ? 1 : 0);
    if (s.health_score) {
      const HealthDimensions& d = s.health_score->dimensions;
      const double reals = s.health_score->overall + d.token_efficiency + d.latency + d.cost + d.accuracy +
                           d.orchestration + d.security + d.reliability + d.context_quality + d.compliance;
      sum += read_text(s.health_score->agent_id) + (reals > 5 ? 1 : 0);
    }
    sum += saturating_add(s.total_input_tokens, s.total_output_tokens) + saturating_sum_of(s.tool_counts);
    sum += (s.model_name ? read_text(*s.model_name) : 0) + (s.stop_reason ? read_text(*s.stop_reason) : 0);
    sum += s.event_count + s.observations.size() + s.detections.size() + s.interventions.size();
  }));
  call.total_ms = call.held_ms = ms(SteadyClock::now() - start);
  call.bytes = sum + 1;
  return call;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double total_ms = 0, held_ms = 0, walk_ms = 0;
  std::size_t bytes = 0;
  long rss_after_kib = 0;
};

Call on_pool(boost::asio::thread_pool& pool, const SessionStore& store, Call (*work)(const SessionStore&)) {
  std::packaged_task<Call()> task([&] { return work(store); });
  std::future<Call> done = task.get_future();
  boost::asio::post(pool, [&task] { task(); });
  return done.get();
}

// `kBuilds` cold calls of `list`, each on one of the pool's threads, every
// one beside a cold walk, so a change in the machine's load meets both.
Figures run(boost::asio::thread_pool& pool, const SessionStore& store, Call (*list)(const SessionStore&)) {
  std::vector<double> totals, helds, walks;
  std::size_t bytes = 0;
  {
    CacheEvictor evictor;
    for (int i = 0; i < kBuilds; ++i) {
      evictor.evict();
      walks.push_back(on_pool(pool, store, walk_only).total_ms);
      evictor.evict();
      const Call call = on_pool(pool, store, list);
      totals.push_back(call.total_ms);
      helds.push_back(call.held_ms);
      bytes = call.bytes;
    }
  }
  return Figures{median(totals), median(helds), median(walks), bytes, rss_kib()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t sessions = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  boost::asio::thread_pool pool(kWorkers);

  const SessionStore store = make_store(sessions);
  const long loaded = rss_kib();
  std::printf("%zu sessions; resident after load %.0f MiB (%.1f KiB a session)\n", sessions, mib(loaded),
              static_cast<double>(loaded) / static_cast<double>(std::max<std::size_t>(sessions, 1)));

  const Figures text = run(pool, store, text_list);
  const Figures json = run(pool, store, json_list);

  std::printf("%d cold calls each on %d threads, each beside a cold walk; medians\n", kBuilds, kWorkers);
  std::printf("%-6s %10s %10s %10s %10s %8s %8s\n", "form", "answer MB", "rows ms", "total ms", "walk ms", "/ walk",
              "RSS MiB");
  for (const auto& [name, f] : {std::pair{"text", text}, std::pair{"json", json}}) {
    std::printf("%-6s %10.1f %10.1f %10.1f %10.1f %8.2f %8.0f\n", name, static_cast<double>(f.bytes) / 1e6,
                f.held_ms, f.total_ms, f.walk_ms, f.total_ms / f.walk_ms, mib(f.rss_after_kib));
  }
  const double text_rss = static_cast<double>(text.rss_after_kib) / static_cast<double>(loaded);
  const double json_rss = static_cast<double>(json.rss_after_kib) / static_cast<double>(text.rss_after_kib);
  const double text_time = text.total_ms / text.walk_ms;
  std::printf("text: resident after %d lists / after load %.2f (target <= 1.5) %s\n", kBuilds, text_rss,
              text_rss <= 1.5 ? "ok" : "OVER");
  std::printf("text: list time / walk %.2f (target <= 2) %s\n", text_time, text_time <= 2.0 ? "ok" : "OVER");
  std::printf("json: resident after %d more lists / before them %.2f; list time / walk %.2f\n", kBuilds,
              json_rss, json.total_ms / json.walk_ms);
  return text.bytes == json.bytes ? 0 : 1;
}
