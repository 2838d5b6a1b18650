/*
 * Builds the degrade strategy, priority 15, which answers every detection with a mild degrade
 * action. The detection's message goes into the reasoning and its confidence passes through
 * unchanged, and the factory at the end hands out a shared instance.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class DegradeStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "degrade"; }
  std::uint32_t priority() const override { return 15; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    return StrategyResult{
        std::string(name()),
        actions::Degrade{DegradeLevel::Mild},
        priority(),
        fmt::format("Degrading to reduce cost: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_degrade_strategy() { return std::make_shared<DegradeStrategy>(); }

}  // namespace morva
