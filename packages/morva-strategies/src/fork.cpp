#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

// Splitting the work is a guess at what helps, so it claims less certainty.
constexpr double kConfidenceFactor = 0.7;

class ForkStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "fork"; }
  std::uint32_t priority() const override { return 18; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    return StrategyResult{
        std::string(name()),
        actions::Fork{2, {"implement", "verify"}},
        priority(),
        fmt::format("Forking for parallel execution: {}", detection.message),
        detection.confidence * kConfidenceFactor,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_fork_strategy() { return std::make_shared<ForkStrategy>(); }

}  // namespace morva
