/*
 * Warns when quality scores have been falling over the latest turns. Only the last four scores
 * count. The three steps between them are averaged and the sign is flipped, so a positive decline
 * means falling quality, and it must exceed decline_threshold_.
 */
#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "signals.h"

namespace morva {
namespace {

// The decline is the mean fall over the last this many turns.
constexpr std::uint32_t kTurns = 3;

class OutputDegradationDetector final : public Detector {
 public:
  explicit OutputDegradationDetector(double decline_threshold)
      : decline_threshold_(decline_threshold) {}

  std::string_view name() const override { return "output_degradation"; }
  std::string_view description() const override {
    return "Detects declining output quality over time";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    const std::vector<double> scores = signals.numbers(signal_key::kQualityScore);
    // Fewer than four scores give no three steps to average, so nothing is reported.
    if (scores.size() < kTurns + 1) return {};
    const double* last = scores.data() + scores.size() - (kTurns + 1);
    // The steps are added one by one rather than telescoped to d - a, which
    // would round differently.
    double rise = 0;
    for (std::uint32_t i = 0; i < kTurns; ++i) rise += last[i + 1] - last[i];
    // Example: scores 1.0, 0.75, 0.5, 0.25 give steps of -0.25 each, a rise of -0.75 and a decline
    // of 0.25. Against a threshold of 0.1 that exceeds 0.2, so the finding is an error and its
    // evidence holds -0.25.
    const double decline = rise / -static_cast<double>(kTurns);
    if (!(decline > decline_threshold_)) return {};
    const std::string text = format_fixed(decline, 2);
    std::vector<Detection> found;
    found.push_back(signals::detection(
        agent_id, fmt::format("Output quality declining ({}/turn)", text), {"replace", "compact"},
        fmt::format("Quality decline: {}/turn over 3 turns", text),
        evidence::OutputDegradation{-decline, kTurns},
        signals::at_most_one(decline / decline_threshold_),
        decline > 2 * decline_threshold_ ? Severity::Error : Severity::Warning));
    return found;
  }

 private:
  const double decline_threshold_;
};

}  // namespace

std::shared_ptr<Detector> make_output_degradation_detector(double decline_threshold) {
  return std::make_shared<OutputDegradationDetector>(decline_threshold);
}

}  // namespace morva
