// One finding of a detector, with its severity and detector-specific evidence.
// Plain values; a detector returns them by value and keeps none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "morva/model/uuid.h"

namespace morva {

enum class Severity : unsigned char { Info, Warning, Error, Critical };

// "Info", "Warning", "Error", "Critical": also the debug text.
std::string_view severity_name(Severity value);

namespace evidence {
struct Loop {
  std::string tool;
  std::uint32_t count = 0;
};
struct StaleContext {
  std::string path;  // "n/a" for context pressure
  double pressure = 0;
  std::uint32_t count = 0;
};
struct CostAnomaly {
  double baseline = 0, current = 0, ratio = 0;
};
struct Deadlock {
  std::vector<std::string> agents;
  std::uint64_t wait_secs = 0;
};
struct Hallucination {
  std::string reference, kind;
};
struct PromptInjection {
  std::string phrases;
};
struct SecretLeak {
  std::string label;
};
struct VarietyCollapse {
  double ratio = 0;
  std::uint32_t agent_count = 0;
};
struct ConversationStall {
  std::uint64_t idle_secs = 0;
};
struct GoalDrift {
  double similarity = 0;
};
struct ModelMismatch {
  std::string complexity, model, recommended_model;
};
struct AccuracyRisk {
  std::vector<std::string> missing_checks;
};
struct RunawayCost {
  double acceleration = 0;
};
struct ResourceExhaustion {
  std::string resource;
  double usage_pct = 0;
};
struct OutputDegradation {
  double slope = 0;
  std::uint32_t turns = 0;
};
struct ComplianceGap {
  std::string gap;
};
}  // namespace evidence

// One variant per detector, in the order of the detector catalogue.
using Evidence =
    std::variant<evidence::Loop, evidence::StaleContext, evidence::CostAnomaly, evidence::Deadlock,
                 evidence::Hallucination, evidence::PromptInjection, evidence::SecretLeak,
                 evidence::VarietyCollapse, evidence::ConversationStall, evidence::GoalDrift,
                 evidence::ModelMismatch, evidence::AccuracyRisk, evidence::RunawayCost,
                 evidence::ResourceExhaustion, evidence::OutputDegradation,
                 evidence::ComplianceGap>;

// The key of the detector that makes each kind of evidence, in the order of the
// alternatives. The harness's rule table is checked against it when compiled.
inline constexpr std::array<std::string_view, std::variant_size_v<Evidence>> kEvidenceDetectorKeys = {
    "loop",          "stale_context",      "cost_anomaly",   "deadlock",
    "hallucination", "prompt_injection",   "secret_leak",    "variety_collapse",
    "conversation_stall", "goal_drift",    "model_mismatch", "accuracy_risk",
    "runaway_cost",  "resource_exhaustion", "output_degradation", "compliance_gap"};

// The key of the detector that makes this kind of evidence ("loop", ...).
inline std::string_view evidence_detector_key(const Evidence& evidence) {
  return kEvidenceDetectorKeys[evidence.index()];
}

struct Detection {
  std::string agent_id;
  std::string message;
  std::vector<std::string> suggested_strategies;
  std::string explanation;
  Evidence evidence;
  Uuid id = Uuid::new_v4();
  double confidence = 0;
  Severity severity = Severity::Info;
};

}  // namespace morva
