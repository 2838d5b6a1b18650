/*
 * Builds the pause strategy, priority 30, which asks for human review and mints a fresh random
 * checkpoint id on each call.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

// Below this a non-critical finding is not worth stopping for a human.
constexpr double kMinConfidence = 0.9;

class PauseStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "pause"; }
  std::uint32_t priority() const override { return 30; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    // Critical severity passes at any confidence; otherwise confidence must reach 0.9. So 0.9
    // passes and 0.89 declines, and a NaN confidence fails the comparison and declines.
    if (detection.severity != Severity::Critical && !(detection.confidence >= kMinConfidence)) {
      return std::nullopt;
    }
    return StrategyResult{
        std::string(name()),
        actions::Pause{detection.message, Uuid::new_v4()},
        priority(),
        fmt::format("Pausing for human review: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_pause_strategy() { return std::make_shared<PauseStrategy>(); }

}  // namespace morva
