/*
 * Builds the escalate strategy, priority 25, which answers every detection by asking for a
 * stronger model plus a fixed budget increase of kBudgetIncrease, with the detection's message as
 * reason and its confidence unchanged.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

constexpr std::string_view kDefaultModel = "claude-sonnet-4-6";
constexpr std::uint64_t kBudgetIncrease = 50000;

class EscalateStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "escalate"; }
  std::uint32_t priority() const override { return 25; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    // A model-mismatch detection supplies its own recommended model; any other evidence kind, for
    // example a loop, falls back to kDefaultModel.
    const auto* mismatch = std::get_if<evidence::ModelMismatch>(&detection.evidence);
    std::string model = mismatch != nullptr ? mismatch->recommended_model
                                            : std::string(kDefaultModel);
    return StrategyResult{
        std::string(name()),
        actions::Escalate{std::move(model), kBudgetIncrease, detection.message},
        priority(),
        fmt::format("Escalating resources for: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_escalate_strategy() { return std::make_shared<EscalateStrategy>(); }

}  // namespace morva
