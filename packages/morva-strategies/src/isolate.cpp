/*
 * Builds the isolate strategy, priority 50, which restricts the agent only for error and critical
 * detections, choosing how strongly from the severity alone and ignoring the evidence kind.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class IsolateStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "isolate"; }
  std::uint32_t priority() const override { return 50; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    // Relies on Severity being ordered: info and warning fall below Error and decline whatever the
    // confidence. Error then maps to ToolRestrict and Critical to FullSandbox.
    if (detection.severity < Severity::Error) return std::nullopt;
    // Context restriction exists as a level but is never proposed here.
    const IsolationLevel level = detection.severity == Severity::Critical
                                     ? IsolationLevel::FullSandbox
                                     : IsolationLevel::ToolRestrict;
    return StrategyResult{
        std::string(name()),
        actions::Isolate{level, detection.message},
        priority(),
        fmt::format("Isolating agent: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_isolate_strategy() { return std::make_shared<IsolateStrategy>(); }

}  // namespace morva
