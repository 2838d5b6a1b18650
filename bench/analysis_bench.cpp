// The analysis report over sessions made directly with 200, 2,000 and 20,000
// kept events of a tool-heavy mix (1 KB tool results), beside writing the same
// events as compact JSON text (the least any report of them must do). Prints
// the median per request and per kept event, the spread of the per-event cost
// across sizes, and the ratio to the ceiling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/session_analysis.h"
#include "morva/model/json.h"
#include "morva/server/session/session.h"

namespace {

using namespace morva;
using namespace morva::server;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRequests = 50;

Session make_session(std::size_t kept) {
  Session s = Session::create("bench", "bench task", "claude-code", "claude-code");
  const std::string result(1024, 'r');
  const Timestamp t0 = Timestamp::now();
  for (std::size_t i = 0; s.events.size() < kept; ++i) {
    const Timestamp t{t0.seconds + static_cast<std::int64_t>(i), 0};
    s.events.push_back(events::MessageSent{"user", {}, MessageContent{content::Text{"fix the failing parser test"}}, t});
    s.events.push_back(events::ToolCallStart{"root", "Read", Json::object({{"file_path", "/repo/src/parser.js"}}), t});
    s.events.push_back(events::ToolCallEnd{"root", "Read", ToolResult{result, false, 12, 0}, t});
    s.events.push_back(events::ToolCallStart{"root", "Bash", Json::object({{"command", "npm test"}}), t});
    s.events.push_back(events::ToolCallEnd{"root", "Bash", ToolResult{result, i % 4 == 0, 1200, 0}, t});
    s.events.push_back(events::ContextPressure{"root", 0.85, 0.05, t});
    s.events.push_back(events::OutputDelta{"root", "Claude needs your permission to use Bash", t});
  }
  s.events.erase(s.events.begin() + static_cast<std::ptrdiff_t>(kept), s.events.end());
  s.event_count = kept;
  s.tool_counts = {{"Read", kept / 7}, {"Bash", kept / 7}};
  s.tool_errors = {{"Bash", kept / 28}};
  for (int i = 0; i < 200; ++i) s.observations.push_back(Json::object({{"dimension", "token"}, {"total_tokens", std::uint64_t(i)}}));
  return s;
}

template <typename F>
double median_ms(F&& work) {
  std::vector<double> times;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = SteadyClock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  std::printf("%10s %14s %18s %14s %10s\n", "kept", "report ms", "report us/event", "ceiling ms",
              "ratio");
  std::vector<double> per_event;
  for (std::size_t kept : {200u, 2000u, 20000u}) {
    const Session s = make_session(kept);
    std::size_t sink = 0;
    const double report = median_ms([&] { sink += to_json_compact(build_session_analysis(s)).size(); });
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
  return 0;
}
