/*
 * Builds the nudge strategy, the lowest priority at 10, which answers every detection with a
 * gentle hint. hint_for tailors the hint to the evidence kind, and the detection's confidence is
 * discounted by kConfidenceFactor.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

// A gentle hint; its confidence is discounted because a hint may be ignored.
constexpr double kConfidenceFactor = 0.8;

// Checks evidence kinds in a fixed order and names the looping tool or the stale path when
// present. Any kind not matched, such as a model mismatch, gets the generic note quoting the
// detection's message.
std::string hint_for(const Detection& detection) {
  if (const auto* loop = std::get_if<evidence::Loop>(&detection.evidence)) {
    return fmt::format(
        "Note: You've called '{}' multiple times without progress. Consider trying a different "
        "approach or proceeding with what you've already found.",
        loop->tool);
  }
  if (const auto* stale = std::get_if<evidence::StaleContext>(&detection.evidence)) {
    return fmt::format(
        "Note: '{}' is already in your context. You don't need to re-read it. Proceed with the "
        "information you already have.",
        stale->path);
  }
  if (std::holds_alternative<evidence::AccuracyRisk>(detection.evidence)) {
    // This hint is fixed text and never mentions the detection's message.
    return "Note: You've generated code but haven't run the tests yet. Run the tests before "
           "proceeding to the next step.";
  }
  return fmt::format("Note: The harness detected: {}. Consider adjusting your approach.",
                     detection.message);
}

class NudgeStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "nudge"; }
  std::uint32_t priority() const override { return 10; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    // Confidence is scaled, so a detection at 0.5 yields 0.4 and one at 1.0 yields 0.8.
    return StrategyResult{
        std::string(name()),
        actions::Nudge{hint_for(detection), detection.message},
        priority(),
        fmt::format("Injecting gentle hint for issue: {}", detection.message),
        detection.confidence * kConfidenceFactor,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_nudge_strategy() { return std::make_shared<NudgeStrategy>(); }

}  // namespace morva
