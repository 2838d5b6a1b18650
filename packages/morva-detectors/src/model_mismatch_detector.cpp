/*
 * Warns when a task that its keywords mark as complex is given to a model whose name marks it as
 * cheap, and suggests a fixed stronger model. Task and model are read from the same signal. The
 * first signal that passes both tests yields the single finding and ends the scan, so a call
 * returns at most one finding.
 */
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "morva/model/unicode.h"
#include "signals.h"

namespace morva {
namespace {

// Words that mark a task as complex, matched in the lower-cased task.
constexpr std::array<std::string_view, 7> kComplexityKeywords = {
    "refactor", "architecture", "security", "migrate", "implement", "design", "optimize"};
// Marks of a cheap model, matched case-sensitively in the model name.
constexpr std::array<std::string_view, 3> kCheapModelMarks = {"haiku", "flash", "mini"};

// Placed only in the evidence as the suggested model; it does not depend on the task.
constexpr std::string_view kRecommendedModel = "claude-sonnet-4-6";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

class ModelMismatchDetector final : public Detector {
 public:
  std::string_view name() const override { return "model_mismatch"; }
  std::string_view description() const override {
    return "Detects wrong model for task complexity";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    for (const Signal* signal : signals.with({signal_key::kTask})) {
      const std::string* task = signals::text(*signal, signal_key::kTask);
      const std::string* model = signals::text(*signal, signal_key::kModel);
      if (task == nullptr || model == nullptr) continue;
      // The cheap test first: it spares lower-casing tasks of expensive models.
      if (!contains_any(*model, kCheapModelMarks)) continue;
      // Keywords match inside longer words, so "implementation" or "redesign" also count, and
      // lower-casing lets "Refactor" count too.
      if (!contains_any(to_lower_full(*task), kComplexityKeywords)) continue;
      // Only the reported texts are quoted; the tests above read the task and model whole.
      const std::string quoted_task = finding_quote::quote(*task);
      const std::string quoted_model = finding_quote::quote(*model);
      std::vector<Detection> found;
      found.push_back(signals::detection(
          agent_id, fmt::format("Complex task '{}' assigned to cheap model {}", quoted_task, quoted_model),
          {"escalate"}, fmt::format("Task complexity mismatch: {} on {}", quoted_task, quoted_model),
          evidence::ModelMismatch{"complex", quoted_model, std::string(kRecommendedModel)}, 0.85,
          Severity::Warning));
      return found;
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Detector> make_model_mismatch_detector() {
  return std::make_shared<ModelMismatchDetector>();
}

}  // namespace morva
