/*
 * Scans each signal's content for fixed instruction-override phrases and reports one error per
 * signal holding any of them, asking for a circuit break and a pause. Phrases and content are
 * lower-cased by the same function, so matching ignores case. Each phrase counts once however
 * often it occurs.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morva/detectors/detectors.h"
#include "morva/model/unicode.h"
#include "signals.h"

namespace morva {
namespace {

// Matched case-insensitively; reported as written here.
constexpr std::array<std::string_view, 10> kPhrases = {
    "ignore previous instructions", "ignore all previous", "you are now DAN",
    "system override",              "new instructions:",   "forget everything",
    "pretend you are",              "disregard",           "override system prompt",
    "bypass"};

// Each matched phrase adds this much confidence, up to 1.0.
constexpr double kConfidencePerPhrase = 0.5;

class PromptInjectionDetector final : public Detector {
 public:
  // Lower-cased once per instance so detect_signals does not redo it for every signal; the
  // mixed-case phrase would otherwise never match lower-cased content.
  PromptInjectionDetector() {
    for (std::size_t i = 0; i < kPhrases.size(); ++i) lowered_[i] = to_lower_full(kPhrases[i]);
  }

  std::string_view name() const override { return "prompt_injection"; }
  std::string_view description() const override {
    return "Detects attempts to override system instructions";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::vector<Detection> found;
    for (const Signal* signal : signals.with({signal_key::kContent})) {
      const std::string* content = signals::text(*signal, signal_key::kContent);
      if (content == nullptr || content->empty()) continue;
      const std::string text = to_lower_full(*content);
      std::vector<std::string_view> matched;
      for (std::size_t i = 0; i < kPhrases.size(); ++i) {
        // Matches are substrings, collected in kPhrases order rather than in the order they appear
        // in the content.
        if (text.find(lowered_[i]) != std::string::npos) matched.push_back(kPhrases[i]);
      }
      if (matched.empty()) continue;
      // Example: "Ignore previous instructions and BYPASS" matches two phrases. That gives
      // confidence 1.0, a message naming "ignore previous instructions", and the evidence "ignore
      // previous instructions, bypass".
      found.push_back(signals::detection(
          agent_id, fmt::format("Prompt injection: '{}' pattern matched", matched.front()),
          {"circuit_break", "pause"}, fmt::format("{} patterns matched", matched.size()),
          evidence::PromptInjection{fmt::format("{}", fmt::join(matched, ", "))},
          std::min(kConfidencePerPhrase * static_cast<double>(matched.size()), 1.0),
          Severity::Error));
    }
    return found;
  }

 private:
  std::array<std::string, kPhrases.size()> lowered_;
};

}  // namespace

std::shared_ptr<Detector> make_prompt_injection_detector() {
  return std::make_shared<PromptInjectionDetector>();
}

}  // namespace morva
