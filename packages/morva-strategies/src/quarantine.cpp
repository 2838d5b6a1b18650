/*
 * Builds the quarantine strategy, priority 40, which quarantines the output for detections
 * carrying secret-leak or compliance-gap evidence. The detection's message is passed through as
 * the reason and its confidence is kept unchanged.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class QuarantineStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "quarantine"; }
  std::uint32_t priority() const override { return 40; }

  // Leaked secrets and compliance gaps taint the output whatever the severity.
  std::optional<StrategyResult> apply(const Detection& detection) override {
    // Severity and confidence are not checked, so an info-level gap at confidence 0.2 is still
    // quarantined, reporting 0.2. Any other evidence kind declines.
    if (!std::holds_alternative<evidence::SecretLeak>(detection.evidence) &&
        !std::holds_alternative<evidence::ComplianceGap>(detection.evidence)) {
      return std::nullopt;
    }
    return StrategyResult{
        std::string(name()),
        actions::Quarantine{detection.message},
        priority(),
        fmt::format("Quarantining output: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_quarantine_strategy() {
  return std::make_shared<QuarantineStrategy>();
}

}  // namespace morva
