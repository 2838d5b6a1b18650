/*
 * Counts how often each tool name appears across all the signals and reports every tool reaching
 * threshold_ as a possible loop. The first pass builds the counts in order of first sight, and the
 * second turns each qualifying count into a finding. The name is quoted only for the finding's
 * texts.
 */
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "signals.h"

namespace morva {
namespace {

class LoopDetector final : public Detector {
 public:
  LoopDetector(std::uint32_t threshold, std::uint32_t window)
      : threshold_(threshold), window_(window) {}

  std::string_view name() const override { return "loop"; }
  std::string_view description() const override {
    return "Detects when an agent calls the same tool repeatedly without progress";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    // Tools in order of first sight, so the detections come out in a stable order.
    std::vector<std::pair<const std::string*, std::uint64_t>> counts;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const Signal* signal : signals.with({signal_key::kToolName})) {
      const std::string* tool = signals::text(*signal, signal_key::kToolName);
      if (tool == nullptr) continue;
      // The keys view the name string of the first signal that carried it, so repeated names share
      // one slot however many signals repeat them.
      auto [it, inserted] = index.try_emplace(*tool, counts.size());
      if (inserted) counts.emplace_back(tool, 0);
      ++counts[it->second].second;
    }

    std::vector<Detection> found;
    for (const auto& [tool, count] : counts) {
      if (count < threshold_) continue;
      const std::string quoted = finding_quote::quote(*tool);
      // Example with threshold 3: a tool seen 5 times gets confidence 5/3 through at_most_one and
      // a warning, since 5 < 6; seen 6 times it becomes an error. The doubled threshold is widened
      // to 64 bits so it cannot overflow.
      found.push_back(signals::detection(
          agent_id,
          fmt::format("Agent called '{}' {} times in {} turns \u2014 possible loop", quoted, count,
                      window_),
          {"nudge", "interject", "replace"},
          fmt::format("Tool '{}' called {} times, threshold={}", quoted, count, threshold_),
          evidence::Loop{quoted, static_cast<std::uint32_t>(count)},
          signals::at_most_one(static_cast<double>(count) / threshold_),
          count < 2 * std::uint64_t{threshold_} ? Severity::Warning : Severity::Error));
    }
    return found;
  }

 private:
  const std::uint32_t threshold_;
  const std::uint32_t window_;
};

}  // namespace

std::shared_ptr<Detector> make_loop_detector(std::uint32_t threshold, std::uint32_t window) {
  return std::make_shared<LoopDetector>(threshold, window);
}

}  // namespace morva
