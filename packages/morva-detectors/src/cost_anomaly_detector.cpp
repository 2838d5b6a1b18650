#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "signals.h"

namespace morva {
namespace {

// The baseline is the mean of the first this many costs.
constexpr std::size_t kBaselineTurns = 5;
// A spike of more than this many times the baseline is an error.
constexpr double kErrorRatio = 5.0;

class CostAnomalyDetector final : public Detector {
 public:
  explicit CostAnomalyDetector(double spike_factor) : spike_factor_(spike_factor) {}

  std::string_view name() const override { return "cost_anomaly"; }
  std::string_view description() const override {
    return "Detects cost spikes vs historical baseline";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    const std::vector<double> costs = signals.numbers(signal_key::kCostPerTurn);
    if (costs.size() < kBaselineTurns) return {};
    double sum = 0;
    for (std::size_t i = 0; i < kBaselineTurns; ++i) sum += costs[i];
    const double baseline = sum / kBaselineTurns;
    // With exactly five costs the current one is also part of the baseline.
    const double current = costs.back();
    if (!(baseline > 0 && current > baseline * spike_factor_)) return {};
    const double ratio = current / baseline;
    std::vector<Detection> found;
    found.push_back(signals::detection(
        agent_id,
        fmt::format("Cost spike: ${} vs avg ${}", format_fixed(current, 4),
                    format_fixed(baseline, 4)),
        {"degrade", "escalate"}, fmt::format("Cost {}x baseline", format_fixed(ratio, 1)),
        evidence::CostAnomaly{baseline, current, ratio},
        signals::at_most_one((ratio - 1) / spike_factor_),
        ratio > kErrorRatio ? Severity::Error : Severity::Warning));
    return found;
  }

 private:
  const double spike_factor_;
};

}  // namespace

std::shared_ptr<Detector> make_cost_anomaly_detector(double spike_factor) {
  return std::make_shared<CostAnomalyDetector>(spike_factor);
}

}  // namespace morva
