/*
 * Builds the replace strategy, priority 45, which answers every detection by swapping in a new
 * agent on the fixed kReplacementModel. The handover note quotes the detection's message as the
 * previous failure.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

// A fresh agent may fail the same way, so the answer claims less certainty.
constexpr double kConfidenceFactor = 0.85;
constexpr std::string_view kReplacementModel = "claude-opus-4-8";

class ReplaceStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "replace"; }
  std::uint32_t priority() const override { return 45; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    // There is no guard, so this strategy never declines. Confidence is multiplied by
    // kConfidenceFactor, so a detection at 1.0 reports 0.85 and one at 0.5 reports 0.425.
    return StrategyResult{
        std::string(name()),
        actions::Replace{fmt::format("Previous agent failed: {}", detection.message),
                         std::string(kReplacementModel)},
        priority(),
        fmt::format("Replacing failed agent: {}", detection.message),
        detection.confidence * kConfidenceFactor,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_replace_strategy() { return std::make_shared<ReplaceStrategy>(); }

}  // namespace morva
