/*
 * Implements the highest-priority strategy. It proposes an emergency stop only for a Critical
 * detection whose evidence is a secret leak or a compliance gap, and declines every other
 * detection. It holds no state, and the factory at the end makes a new shared instance on each
 * call.
 */
#include <fmt/format.h>

#include "morva/model/debug.h"
#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class CircuitBreakStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "circuit_break"; }
  std::uint32_t priority() const override { return 100; }

  // Only a critical leak or compliance gap is worth stopping everything for.
  std::optional<StrategyResult> apply(const Detection& detection) override {
    if (detection.severity != Severity::Critical) return std::nullopt;
    if (!std::holds_alternative<evidence::SecretLeak>(detection.evidence) &&
        !std::holds_alternative<evidence::ComplianceGap>(detection.evidence)) {
      return std::nullopt;
    }
    // The detection's confidence is shown as a whole percentage and is also carried unchanged into
    // the result. For example, a confidence of 0.873 gives 87.3, which format_fixed with zero
    // decimals writes as "87" in the action's text.
    return StrategyResult{
        std::string(name()),
        actions::CircuitBreak{fmt::format("Critical issue detected: {} (confidence: {}%)",
                                          detection.message,
                                          format_fixed(detection.confidence * 100, 0))},
        priority(),
        fmt::format("Emergency stop triggered by {} severity {} issue",
                    severity_name(detection.severity), detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_circuit_break_strategy() {
  return std::make_shared<CircuitBreakStrategy>();
}

}  // namespace morva
