// Two benchmarks of the analytics overview.
//
//   analytics_bench seed <sessions> <events>
//     Fills a store with sessions of <events> events each (statuses cycling
//     through the six) and writes them with the server's own save pass into
//     $HOME/.morva/sessions, for a bench server to load.
//   analytics_bench walk
//     Calls the overview builder on stores of 1,000, 10,000 and 100,000
//     sessions beside a bare walk of the same map that reads each status
//     (the plain walk along the map's list), and prints both per call and
//     per session with their ratio. The builder, as the route, first copies
//     each session's analytics row (views/analytics.h), then counts the
//     rows; the locks the route takes around each row are left out of both.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morva/model/agent_event.h"
#include "base/run_to_completion.h"
#include "session/files.h"
#include "session/store.h"
#include "views/analytics.h"
#include "map_rows.h"

using namespace morva;
using namespace morva::server;

namespace {

Session make_session(std::size_t n, std::size_t events) {
  std::string id = "bench-" + std::to_string(n);
  Session session = Session::create(id, "task " + id, "claude-code", "claude-code");
  session.status = static_cast<SessionStatus>(n % 6);
  for (std::size_t i = 0; i < events; ++i) {
    session.events.push_back(events::ToolCallEnd{
        id, "Read", ToolResult{"contents of a file", false, 12, 40},
        Timestamp{static_cast<std::int64_t>(1'760'000'000 + i), 0}});
  }
  session.event_count = events;
  return session;
}

SessionMap make_map(std::size_t sessions) {
  SessionMap map;
  map.reserve(sessions);
  for (std::size_t n = 0; n < sessions; ++n) SessionStore::put(map, make_session(n, 0));
  return map;
}

// The plain walk: visit each entry in the map's order and read its status.
std::uint64_t bare_walk(const SessionMap& map) {
  std::uint64_t completed = 0;
  std::uint64_t running = 0;
  for (const auto& [id, session] : map) {
    completed += session.status == SessionStatus::Completed;
    running += session.status == SessionStatus::Running;
  }
  return completed * 3 + running + map.size();
}

template <class F>
double microseconds_per_call(F&& call, std::size_t calls) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i) call();
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(calls);
}

int seed(std::size_t sessions, std::size_t events) {
  SessionStore store;
  for (std::size_t n = 0; n < sessions; ++n) store.put(make_session(n, events));
  run_to_completion(save_sessions(store));
  std::printf("seeded %zu sessions of %zu events into %s\n", sessions, events, sessions_dir().c_str());
  return 0;
}

int walk() {
  std::printf("%-9s %14s %14s %12s %12s %7s\n", "sessions", "overview us", "bare walk us", "overview ns/s",
              "walk ns/s", "ratio");
  for (std::size_t sessions : {1'000u, 10'000u, 100'000u}) {
    SessionMap map = make_map(sessions);
    const auto overview_json = [&map] { return analytics_overview_json(AnalyticsRows(testing::rows_of(map))); };
    std::size_t calls = 20'000'000 / sessions;
    volatile std::uint64_t sink = 0;
    // Warm both once, then measure them alternately so drift hits both.
    sink = sink + bare_walk(map) + overview_json().size();
    double overview = 0;
    double bare = 0;
    for (int round = 0; round < 3; ++round) {
      overview += microseconds_per_call([&] { sink = sink + overview_json().size(); }, calls);
      bare += microseconds_per_call([&] { sink = sink + bare_walk(map); }, calls);
    }
    overview /= 3;
    bare /= 3;
    double per = 1000.0 / static_cast<double>(sessions);
    std::printf("%-9zu %14.2f %14.2f %12.2f %12.2f %7.2f\n", sessions, overview, bare, overview * per,
                bare * per, overview / bare);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc == 4) {
    return seed(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  }
  if (mode == "walk") return walk();
  std::fprintf(stderr, "usage: analytics_bench seed <sessions> <events> | analytics_bench walk\n");
  return 2;
}
