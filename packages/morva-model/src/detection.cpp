#include "morva/model/detection.h"

#include <array>

namespace morva {

std::string_view severity_name(Severity value) {
  switch (value) {
    case Severity::Info: return "Info";
    case Severity::Warning: return "Warning";
    case Severity::Error: return "Error";
    case Severity::Critical: return "Critical";
  }
  return "Info";
}

std::string_view evidence_detector_key(const Evidence& evidence) {
  // In the order of the Evidence alternatives, which is the detector catalogue's.
  static constexpr std::array<std::string_view, std::variant_size_v<Evidence>> kKeys = {
      "loop",          "stale_context",      "cost_anomaly",   "deadlock",
      "hallucination", "prompt_injection",   "secret_leak",    "variety_collapse",
      "conversation_stall", "goal_drift",    "model_mismatch", "accuracy_risk",
      "runaway_cost",  "resource_exhaustion", "output_degradation", "compliance_gap"};
  return kKeys[evidence.index()];
}

}  // namespace morva
