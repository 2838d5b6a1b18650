/*
 * Proposes compaction for stale-context detections and declines any other evidence. The
 * detection's pressure picks a compaction layer through layer_for. The result carries that layer
 * together with the target ratio given at construction. The ratio is const, so an instance keeps
 * no running state between calls.
 */
#include <fmt/format.h>

#include "morva/model/debug.h"
#include "morva/strategies/strategies.h"

namespace morva {
namespace {

// Strict comparisons: a pressure of exactly 0.95 is not yet an autocompact case,
// and a NaN pressure falls through to the mildest layer.
CompactionLayer layer_for(double pressure) {
  // Worked cases: a pressure of 0.97 gives Autocompact, 0.9 gives Microcompact, 0.8 gives Snip,
  // and 0.7 exactly gives Budget.
  if (pressure > 0.95) return CompactionLayer::Autocompact;
  if (pressure > 0.85) return CompactionLayer::Microcompact;
  if (pressure > 0.7) return CompactionLayer::Snip;
  return CompactionLayer::Budget;
}

class CompactStrategy final : public Strategy {
 public:
  explicit CompactStrategy(double target_ratio) : target_ratio_(target_ratio) {}

  std::string_view name() const override { return "compact"; }
  std::uint32_t priority() const override { return 20; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    const auto* stale = std::get_if<evidence::StaleContext>(&detection.evidence);
    if (stale == nullptr) return std::nullopt;
    const CompactionLayer layer = layer_for(stale->pressure);
    // With a pressure of 0.9 and a target of 0.5, the reason reads "Context pressure at 90%,
    // applying <layer> compaction to reach 50%", where the layer name comes from enum_name.
    return StrategyResult{
        std::string(name()),
        actions::Compact{target_ratio_, layer},
        priority(),
        fmt::format("Context pressure at {}%, applying {} compaction to reach {}%",
                    format_fixed(stale->pressure * 100, 0), enum_name(layer),
                    format_fixed(target_ratio_ * 100, 0)),
        detection.confidence,
    };
  }

 private:
  // The share of the context window every result of this instance aims for.
  const double target_ratio_;
};

}  // namespace

std::shared_ptr<Strategy> make_compact_strategy(double target_ratio) {
  return std::make_shared<CompactStrategy>(target_ratio);
}

}  // namespace morva
