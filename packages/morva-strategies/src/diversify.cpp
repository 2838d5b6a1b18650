/*
 * Builds the diversify strategy, priority 20, which proposes a fixed instruction to switch
 * approach, with the detection's confidence unchanged.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class DiversifyStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "diversify"; }
  std::uint32_t priority() const override { return 20; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    // Only variety-collapse evidence is answered; every other evidence kind gets nullopt, so a
    // caller offering the detection to several strategies moves on to the next one.
    if (!std::holds_alternative<evidence::VarietyCollapse>(detection.evidence)) {
      return std::nullopt;
    }
    return StrategyResult{
        std::string(name()),
        actions::Diversify{
            "Try a completely different approach. MVP-first \u2192 Risk-first \u2192 User-first"},
        priority(),
        fmt::format("Forcing diverse strategies: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_diversify_strategy() {
  return std::make_shared<DiversifyStrategy>();
}

}  // namespace morva
