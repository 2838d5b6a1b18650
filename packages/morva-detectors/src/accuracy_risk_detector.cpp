#include <array>
#include <string_view>
#include <vector>

#include "morva/detectors/detectors.h"
#include "signals.h"

namespace morva {
namespace {

// Any content mentioning one of these counts as a test run. The later two
// contain the first, so in effect any "test" counts.
constexpr std::array<std::string_view, 3> kTestMarks = {"test", "cargo test", "pytest"};

bool mentions_tests(std::string_view content) {
  for (std::string_view mark : kTestMarks) {
    if (content.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

class AccuracyRiskDetector final : public Detector {
 public:
  std::string_view name() const override { return "accuracy_risk"; }
  std::string_view description() const override {
    return "Detects generated code without tests or verification";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    bool wrote = false;
    bool tested = false;
    // Tests before the write count as much as tests after it.
    for (const Signal* signal : signals.with({signal_key::kTool, signal_key::kContent})) {
      const std::string* tool = signals::text(*signal, signal_key::kTool);
      if (tool != nullptr && *tool == "write") wrote = true;
      const std::string* content = signals::text(*signal, signal_key::kContent);
      if (content != nullptr && mentions_tests(*content)) tested = true;
    }
    if (!wrote || tested) return {};
    std::vector<Detection> found;
    found.push_back(signals::detection(agent_id, "Code generated but no tests executed", {"nudge"},
                                       "WriteFile without subsequent test execution",
                                       evidence::AccuracyRisk{{"no_tests"}}, 0.8,
                                       Severity::Warning));
    return found;
  }
};

}  // namespace

std::shared_ptr<Detector> make_accuracy_risk_detector() {
  return std::make_shared<AccuracyRiskDetector>();
}

}  // namespace morva
