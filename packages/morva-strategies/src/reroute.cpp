/*
 * Builds the reroute strategy, priority 22, which answers every detection with a reroute action
 * holding the fixed string "verify" and the detection's message. The detection's confidence passes
 * through unchanged.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class RerouteStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "reroute"; }
  std::uint32_t priority() const override { return 22; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    return StrategyResult{
        std::string(name()),
        actions::Reroute{"verify", detection.message},
        priority(),
        fmt::format("Rerouting agent: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_reroute_strategy() { return std::make_shared<RerouteStrategy>(); }

}  // namespace morva
