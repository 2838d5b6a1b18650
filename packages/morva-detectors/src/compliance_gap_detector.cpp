/*
 * Turns each non-empty compliance-gap text in the signals into its own critical finding, with
 * confidence 1.0, that asks for a circuit break, a pause and quarantine. Signals without the key
 * or with an empty text yield nothing.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "signals.h"

namespace morva {
namespace {

class ComplianceGapDetector final : public Detector {
 public:
  std::string_view name() const override { return "compliance_gap"; }
  std::string_view description() const override {
    return "Detects skipped human gates, audit gaps, PII exposure";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::vector<Detection> found;
    for (const Signal* signal : signals.with({signal_key::kComplianceGap})) {
      const std::string* gap = signals::text(*signal, signal_key::kComplianceGap);
      // The ingest writes "" for every clean completion; reporting that as a
      // critical gap would quarantine every clean session.
      if (gap == nullptr || gap->empty()) continue;
      // One quote feeds the message, the explanation and the evidence, so a long gap is cut to its
      // first 4096 bytes once rather than three times.
      const std::string quoted = finding_quote::quote(*gap);
      found.push_back(signals::detection(
          agent_id, fmt::format("Compliance gap: {}", quoted),
          {"circuit_break", "pause", "quarantine"},
          fmt::format("Gap detected: {}", quoted), evidence::ComplianceGap{quoted}, 1.0,
          Severity::Critical));
    }
    return found;
  }
};

}  // namespace

std::shared_ptr<Detector> make_compliance_gap_detector() {
  return std::make_shared<ComplianceGapDetector>();
}

}  // namespace morva
