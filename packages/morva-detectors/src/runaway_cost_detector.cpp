#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "signals.h"

namespace morva {
namespace {

// Fewer costs than this give too few second differences to call a trend.
constexpr std::size_t kMinTurns = 6;

class RunawayCostDetector final : public Detector {
 public:
  explicit RunawayCostDetector(double acceleration_threshold)
      : acceleration_threshold_(acceleration_threshold) {}

  std::string_view name() const override { return "runaway_cost"; }
  std::string_view description() const override {
    return "Detects accelerating cost (2nd derivative)";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    const std::vector<double> costs = signals.numbers(signal_key::kCostPerTurn);
    const std::size_t n = costs.size();
    if (n < kMinTurns) return {};
    // Differences are formed first and summed in order, not telescoped, so the
    // result rounds the same way for every caller.
    double sum = 0;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      const double first = costs[i + 1] - costs[i];
      const double second = costs[i + 2] - costs[i + 1];
      sum += second - first;
    }
    const double acceleration = sum / static_cast<double>(n - 2);
    if (!(acceleration > acceleration_threshold_)) return {};
    const std::string text = format_fixed(acceleration, 4);
    std::vector<Detection> found;
    found.push_back(signals::detection(
        agent_id, fmt::format("Runaway cost: accelerating at ${}/turn\u00b2", text),
        {"degrade", "circuit_break"}, fmt::format("Cost acceleration: {}", text),
        evidence::RunawayCost{acceleration},
        signals::at_most_one(acceleration / acceleration_threshold_),
        acceleration > 2 * acceleration_threshold_ ? Severity::Error : Severity::Warning));
    return found;
  }

 private:
  const double acceleration_threshold_;
};

}  // namespace

std::shared_ptr<Detector> make_runaway_cost_detector(double acceleration_threshold) {
  return std::make_shared<RunawayCostDetector>(acceleration_threshold);
}

}  // namespace morva
