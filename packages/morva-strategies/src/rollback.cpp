/*
 * Builds the rollback strategy, priority 28, which answers every detection with a rollback to a
 * freshly generated random checkpoint id. The detection's message is given as reason and its
 * confidence is unchanged.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class RollbackStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "rollback"; }
  std::uint32_t priority() const override { return 28; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    return StrategyResult{
        std::string(name()),
        actions::Rollback{Uuid::new_v4(), detection.message},
        priority(),
        fmt::format("Rolling back: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_rollback_strategy() { return std::make_shared<RollbackStrategy>(); }

}  // namespace morva
