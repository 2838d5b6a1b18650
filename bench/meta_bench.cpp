// Time per call of the three self-improvement listings, over 1,000 and 10,000
// sessions (20 tools, 100 pressure readings, 100 detections and 50
// interventions each; every rule fires that can fire beside 100 detections):
// each session's row read under its own read lock, then the answer built
// with no lock held, as the routes do.
//
// Each listing walks the sessions once and groups by a fixed pattern table,
// so the time should grow with the number of sessions: the 10,000-session
// figure should stay within 12x of the 1,000-session one.
//
// How it is measured. A session is about 43 KB, so 1,000 of them (43 MB) sit
// largely in this machine's last-level cache after one call while 10,000
// (430 MB) do not: timed back to back, the small store is read from cache and
// the large one from memory, and the ratio measures the cache, not the
// listing. A real server's store is not cache-resident between requests
// either (other requests, ingest and the other processes run in between), so
// every timed call starts with cold caches: before it the bench writes one
// byte per cache line of a buffer twice the size of the last-level cache,
// the same for both sizes. The "cold" columns (the target) are the median of
// several such calls, rounds alternating between sizes and listings so a
// change in the machine's load hits all of them. The "warm" columns (for
// information) time calls back to back as before. The "walk only" row reads
// the fields the listings read, each session under its lock, and builds
// nothing: the memory's own share.
//
// Usage: meta_bench [sessions...]   (default 1000 10000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "views/meta.h"
#include "base/run_to_completion.h"
#include "morva/model/saturating.h"
#include "session/session_rows.h"
#include "session/store.h"
#include "cache_evictor.h"

namespace {

using morva::Json;
using morva::saturating_sum_of;
using namespace morva::server;
using Clock = std::chrono::steady_clock;

SessionStore make_store(std::size_t sessions) {
  SessionStore store;
  for (std::size_t n = 0; n < sessions; ++n) {
    Session session = Session::create("session-" + std::to_string(n), "task", "claude-code", "claude-code");
    session.status = n % 2 == 0 ? SessionStatus::Completed : SessionStatus::Failed;
    for (int tool = 0; tool < 20; ++tool) {
      session.tool_counts["tool-" + std::to_string(tool)] = 10;
      session.tool_errors["tool-" + std::to_string(tool)] = 8;
    }
    session.context_pressure_history.assign(100, 0.9);
    session.detections.assign(100, Json::object({{"detector", "loop"}}));
    session.interventions.assign(50, Json::object({{"strategy", "nudge"}}));
    store.put(std::move(session));
  }
  return store;
}

using View = Json (*)(const SessionStore&);

// A listing as its route runs it: the rows read, then the answer built.
template <Json (*Listing)(const MetaSessionRows&)>
Json listing(const SessionStore& store) {
  return Listing(run_to_completion(read_rows<MetaSessionRow>(store)));
}

// Milliseconds of one call, the answer built and dropped as in the server.
double held_ms(const SessionStore& store, View view, std::size_t& answer_items) {
  const auto before = Clock::now();
  Json answer = view(store);
  answer_items += answer.size();
  return std::chrono::duration<double, std::milli>(Clock::now() - before).count();
}

// Mean over back-to-back calls adding up to half a second (after one untimed
// call): the caches hold whatever of the store they can.
double warm_ms(const SessionStore& store, View view, std::size_t& answer_items) {
  held_ms(store, view, answer_items);
  double total = 0;
  int calls = 0;
  const auto start = Clock::now();
  do {
    total += held_ms(store, view, answer_items);
    ++calls;
  } while (Clock::now() - start < std::chrono::milliseconds(500));
  return total / calls;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor under every listing: read the fields they read, build nothing.
Json walk_only(const SessionStore& store) {
  std::uint64_t sum = 0;
  run_to_completion(store.read_each([&sum](const std::string& id, const Session& session) {
    sum += saturating_sum_of(session.tool_counts) + saturating_sum_of(session.tool_errors);
    sum += session.detections.size() + session.interventions.size() + id.size();
    for (double reading : session.context_pressure_history) sum += reading > 0.8 ? 1 : 0;
  }));
  return Json(sum);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000, 10000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  }
  struct Handler {
    const char* name;
    View view;
    std::vector<std::vector<double>> cold;  // per size, one figure per round
    std::vector<double> warm;               // per size
  };
  std::vector<Handler> handlers = {{"improve", listing<analyze_completed_sessions>, {}, {}},
                                   {"weaknesses", listing<weaknesses_json>, {}, {}},
                                   {"edits", listing<rule_edits_json>, {}, {}},
                                   {"walk only", walk_only, {}, {}}};
  std::vector<SessionStore> stores;
  for (std::size_t size : sizes) stores.push_back(make_store(size));
  CacheEvictor evictor;
  std::size_t items = 0;

  constexpr int kRounds = 11;
  for (Handler& handler : handlers) handler.cold.assign(sizes.size(), {});
  for (int round = 0; round < kRounds; ++round) {
    for (Handler& handler : handlers) {
      for (std::size_t s = 0; s < sizes.size(); ++s) {
        evictor.evict();
        handler.cold[s].push_back(held_ms(stores[s], handler.view, items));
      }
    }
  }
  for (Handler& handler : handlers) {
    for (std::size_t s = 0; s < sizes.size(); ++s) handler.warm.push_back(warm_ms(stores[s], handler.view, items));
  }

  std::printf("caches evicted before each cold call by writing %zu MiB; cold: median of %d calls\n",
              evictor.size() >> 20, kRounds);
  std::printf("%-12s %10s %12s %12s\n", "handler", "sessions", "cold ms", "warm ms");
  for (const Handler& handler : handlers) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      std::printf("%-12s %10zu %12.3f %12.3f\n", handler.name, sizes[s], median(handler.cold[s]), handler.warm[s]);
    }
  }
  if (sizes.size() == 2) {
    const double allowed = 1.2 * static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]);
    for (const Handler& handler : handlers) {
      const double cold = median(handler.cold[1]) / median(handler.cold[0]);
      const double warm = handler.warm[1] / handler.warm[0];
      std::printf("%-12s %zu/%zu cold ratio: %.2f (target <= %.1f) %s   warm ratio: %.2f\n", handler.name,
                  sizes[1], sizes[0], cold, allowed, cold <= allowed ? "ok" : "OVER", warm);
    }
  }
  return items == 0 ? 1 : 0;
}
