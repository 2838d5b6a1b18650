// The loop rule reads the runs the kept events keep in step; its findings
// must equal a full scan of the events after any mix of stores, drops of the
// oldest at the cap, drops of the newest, clears and loads from a file.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/session_rules.h"
#include "morva/model/json.h"
#include "session/files.h"
#include "session/session_lists.h"

namespace morva::server {
namespace {

namespace ev = morva::events;

// The loop rule as a scan of every kept event: the reference.
std::string_view scanned_tool(const AgentEvent& event) {
  if (const auto* start = event.get_if<ev::ToolCallStart>()) return start->tool;
  if (const auto* end = event.get_if<ev::ToolCallEnd>()) return end->tool;
  return {};
}

std::vector<std::string> scanned_loops(const Session& session) {
  const KeptEvents& kept = session.events;
  std::vector<std::string> found;
  const std::size_t count = kept.size();
  std::size_t run_start = 0;
  for (std::size_t i = 0; i <= count; ++i) {
    const std::string_view tool = i < count ? scanned_tool(kept[i]) : std::string_view();
    if (i > 0 && i < count && !tool.empty() && tool == scanned_tool(kept[run_start])) continue;
    if (i > run_start) {
      const std::string_view run_tool = scanned_tool(kept[run_start]);
      const std::size_t length = i - run_start;
      if (!run_tool.empty() && length >= 4 && !session.looped_tools.contains(stored_name(run_tool))) {
        std::string description = "Loop detected: '" + std::string(run_tool) + "' called " +
                                  std::to_string(length) + " times consecutively (events #" +
                                  std::to_string(run_start + 1) + "-#" + std::to_string(i) +
                                  ") \u2014 agent may be stuck retrying the same action.";
        if (i < count) {
          description +=
              " Check if the tool result is being ignored or the agent is falling into a "
              "repetitive pattern.";
        }
        found.push_back(std::move(description));
      }
    }
    run_start = i;
  }
  return found;
}

std::vector<std::string> rule_loops(const Session& session) {
  std::vector<std::string> found;
  for (const Json& detection : analyze_session_rules(session).detections) {
    if (detection["category"] == "loop") found.push_back(detection["description"].get<std::string>());
  }
  return found;
}

// Random events in runs: a few tools (one past the stored-name cut, one
// empty), with non-tool events between, runs long enough to cross the cap.
class EventSource {
 public:
  explicit EventSource(unsigned seed) : random_(seed) {}

  AgentEvent next() {
    if (left_ == 0) {
      tool_ = pick(kTools.size() + 1);  // the last choice is a non-tool event
      left_ = 1 + pick(pick(2) == 0 ? 3 : 12);
    }
    --left_;
    if (tool_ == kTools.size()) return ev::OutputDelta{"a", "text", Timestamp::now()};
    const std::string& tool = kTools[tool_];
    if (pick(2) == 0) return ev::ToolCallStart{"a", tool, Json::object(), Timestamp::now()};
    return ev::ToolCallEnd{"a", tool, ToolResult{}, Timestamp::now()};
  }

  std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }
  const std::string& some_tool() { return kTools[pick(kTools.size())]; }

 private:
  const std::vector<std::string> kTools = {"Bash", "Read", "", std::string(300, 'x'), "mcp__server__long_tool"};
  std::mt19937 random_;
  std::size_t tool_ = 0;
  std::size_t left_ = 0;
};

// A loaded session: the file lists its events newest first and may hold more
// than ingest keeps.
Session loaded_session(EventSource& source, std::size_t events) {
  Session empty = Session::create("s", "task", "claude-code", "claude-code");
  Json document = session_to_json(empty);
  std::vector<Json> oldest_first;
  for (std::size_t i = 0; i < events; ++i) oldest_first.push_back(*source.next().to_json());
  Json listed = Json::array();
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) listed.push_back(std::move(*it));
  document["events"] = std::move(listed);
  document.erase("hook_names");
  return session_from_json(document);
}

TEST(LoopRuns, FindingsEqualAFullScanOfTheKeptEvents) {
  constexpr int kSequences = 300;
  std::size_t compared = 0;
  std::size_t long_run_at_front_after_drops = 0;
  for (int seed = 1; seed <= kSequences; ++seed) {
    EventSource source(static_cast<unsigned>(seed));
    const bool from_file = source.pick(3) == 0;
    Session session = from_file ? loaded_session(source, source.pick(kKeptEvents + 300))
                                : Session::create("s", "task", "claude-code", "claude-code");
    const std::size_t steps = source.pick(kKeptEvents + 400);
    std::size_t dropped = 0;
    for (std::size_t step = 0; step <= steps; ++step) {
      // Mostly stores as ingest does; now and then the other changes.
      switch (source.pick(200)) {
        case 0: if (!session.events.empty()) session.events.pop_back(); break;
        case 1: if (!session.events.empty()) { session.events.pop_front(); ++dropped; } break;
        case 2: session.looped_tools.insert(stored_name(source.some_tool())); break;
        case 3: session.looped_tools.clear(); break;
        case 4: if (source.pick(10) == 0) session.events.clear(); break;
        default: {
          const std::size_t before = session.events.size();
          store_event(session, source.next(), std::nullopt);
          if (session.events.size() == before) ++dropped;
        }
      }
      if (step != steps && source.pick(4) != 0) continue;
      const std::vector<std::string> expected = scanned_loops(session);
      ASSERT_EQ(rule_loops(session), expected) << "seed " << seed << " step " << step << " of " << steps
                                               << (from_file ? " (loaded)" : "");
      ++compared;
      if (dropped > 0 && !expected.empty() && expected.front().find("(events #1-#") != std::string::npos) {
        ++long_run_at_front_after_drops;
      }
    }
  }
  // The sequences reach the cases that matter: the long run whose oldest
  // events are being dropped.
  EXPECT_GT(compared, 10'000u);
  EXPECT_GT(long_run_at_front_after_drops, 100u);
}

}  // namespace
}  // namespace morva::server
