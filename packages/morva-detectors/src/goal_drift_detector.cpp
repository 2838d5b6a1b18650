/*
 * Compares the task taken from the first signal with the output taken from the last, and warns
 * when they start differently. Similarity has just two values: 1.0 when the UTF-8 prefixes of at
 * most 50 bytes are equal, and 0.3 otherwise. A finding is made when that value falls below
 * similarity_threshold_.
 */
#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "morva/model/unicode.h"
#include "signals.h"

namespace morva {
namespace {

// Task and output are compared on this many leading bytes.
constexpr std::size_t kPrefixBytes = 50;
// The similarities the comparison can give.
constexpr double kSameStart = 1.0;
constexpr double kDifferentStart = 0.3;

class GoalDriftDetector final : public Detector {
 public:
  explicit GoalDriftDetector(double similarity_threshold)
      : similarity_threshold_(similarity_threshold) {}

  std::string_view name() const override { return "goal_drift"; }
  std::string_view description() const override {
    return "Detects when agent diverges from original task";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    if (signals.empty()) return {};
    // Only the first and last signals are read; a task or output carried by any other signal is
    // ignored.
    const std::string* task = signals::text(signals.front(), signal_key::kOriginalTask);
    const std::string* output = signals::text(signals.back(), signal_key::kCurrentOutput);
    if (task == nullptr || output == nullptr) return {};
    // An empty task or output counts as a different start.
    const bool same_start = !task->empty() && !output->empty() &&
                            utf8_prefix_bytes(*task, kPrefixBytes) ==
                                utf8_prefix_bytes(*output, kPrefixBytes);
    const double similarity = same_start ? kSameStart : kDifferentStart;
    // A threshold of 0.3 or less therefore never reports, and one above 1.0 reports even an equal
    // start. A different start gives confidence 0.7 and the message reads 30%.
    if (!(similarity < similarity_threshold_)) return {};
    const std::string percent = format_fixed(similarity * 100, 0);
    std::vector<Detection> found;
    found.push_back(signals::detection(
        agent_id, fmt::format("Agent drifted from goal (similarity: {}%)", percent),
        {"nudge", "interject"}, fmt::format("Task similarity dropped to {}%", percent),
        evidence::GoalDrift{similarity}, 1.0 - similarity, Severity::Warning));
    return found;
  }

 private:
  const double similarity_threshold_;
};

}  // namespace

std::shared_ptr<Detector> make_goal_drift_detector(double similarity_threshold) {
  return std::make_shared<GoalDriftDetector>(similarity_threshold);
}

}  // namespace morva
