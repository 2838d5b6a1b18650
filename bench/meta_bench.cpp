// Store-lock hold of the three self-improvement listings per call, over 1,000
// and 10,000 sessions (20 tools, 100 pressure readings, 100 detections and 50
// interventions each; every rule fires that can fire beside 100 detections).
//
// Each listing walks the sessions once and groups by a fixed pattern table,
// so the time should grow with the number of sessions: the 10,000-session
// figure should stay within 12x of the 1,000-session one. The "walk only" row
// reads the same fields and builds nothing: where it grows faster than 10x,
// the memory system does, and a listing's ratio is best read against it.
//
// Usage: meta_bench [sessions...]   (default 1000 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta/counts.h"
#include "meta/meta_rules.h"
#include "morva/server/session/store.h"

namespace {

using morva::Json;
using namespace morva::server;

SessionStore make_store(std::size_t sessions) {
  SessionStore store;
  auto map = store.write_blocking();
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
    SessionStore::put(*map, std::move(session));
  }
  return store;
}

// Mean milliseconds the read lock is held per call, over repeats that add up
// to a measurable time.
template <class View>
double ms_per_call(const SessionStore& store, View view, std::size_t& answer_items) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kMinTotal = std::chrono::milliseconds(500);
  int repeats = 0;
  Clock::duration held{};
  const auto start = Clock::now();
  do {
    const auto before = Clock::now();
    {
      auto sessions = store.read_blocking();
      Json answer = view(*sessions);
      answer_items = answer.size();
      held += Clock::now() - before;
    }
    ++repeats;
  } while (Clock::now() - start < kMinTotal);
  return std::chrono::duration<double, std::milli>(held).count() / repeats;
}

// The floor under every listing: read the fields they read, build nothing.
// Its growth from 1,000 to 10,000 sessions is what the memory system alone
// costs (the sessions stop fitting in the caches and the TLB).
Json walk_only(const SessionMap& sessions) {
  std::uint64_t sum = 0;
  for (const auto& [id, session] : sessions) {
    sum += saturating_sum(session.tool_counts) + saturating_sum(session.tool_errors);
    sum += session.detections.size() + session.interventions.size() + id.size();
    for (double reading : session.context_pressure_history) sum += reading > 0.8 ? 1 : 0;
  }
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
    Json (*view)(const SessionMap&);
    std::vector<double> ms;
  };
  std::vector<Handler> handlers = {{"improve", analyze_completed_sessions, {}},
                                   {"weaknesses", list_weaknesses, {}},
                                   {"edits", list_rule_edits, {}},
                                   {"walk only", walk_only, {}}};
  std::printf("%-12s %10s %14s\n", "handler", "sessions", "ms_per_call");
  for (std::size_t size : sizes) {
    SessionStore store = make_store(size);
    for (Handler& handler : handlers) {
      std::size_t items = 0;
      handler.ms.push_back(ms_per_call(store, handler.view, items));
      std::printf("%-12s %10zu %14.3f\n", handler.name, size, handler.ms.back());
      std::fflush(stdout);
    }
  }
  if (sizes.size() == 2) {
    for (const Handler& handler : handlers) {
      const double ratio = handler.ms[1] / handler.ms[0];
      const double allowed = 1.2 * static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]);
      std::printf("%-12s %zu/%zu ratio: %.2f (target <= %.1f) %s\n", handler.name, sizes[1], sizes[0], ratio,
                  allowed, ratio <= allowed ? "ok" : "OVER");
    }
  }
  return 0;
}
