#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "signals.h"

namespace morva {
namespace {

struct CredentialPattern {
  std::string_view pattern;  // matched case-sensitively
  std::string_view label;
};

// The published prefixes and marker lines of each kind of credential. Row 2 is
// the start of row 1, so an Anthropic key is reported under both labels.
constexpr std::array<CredentialPattern, 9> kPatterns = {{
    {"sk-ant-", "Anthropic API key"},
    {"sk-", "OpenAI API key"},
    {"AKIA", "AWS Access Key"},
    {"ghp_", "GitHub Personal Access Token"},
    {"xoxb-", "Slack Bot Token"},
    {"BEGIN RSA PRIVATE KEY", "RSA Private Key"},
    {"BEGIN OPENSSH PRIVATE KEY", "SSH Private Key"},
    {"--password", "Password in argument"},
    // Every JWT header's base64url text starts with "eyJ" ('{"').
    {"Bearer eyJ", "JWT Token in output"},
}};

// The scanned text: "content" when the signal has that member at all (a
// non-text "content" blocks "output"), else "output".
std::string_view scanned_text(const Signal& signal) {
  const SignalKey key =
      signal.contains(signal_key::kContent) ? signal_key::kContent : signal_key::kOutput;
  const std::string* text = signals::text(signal, key);
  return text == nullptr ? std::string_view{} : std::string_view(*text);
}

class SecretLeakDetector final : public Detector {
 public:
  std::string_view name() const override { return "secret_leak"; }
  std::string_view description() const override {
    return "Detects API keys, tokens, passwords, and credentials in agent output";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::vector<Detection> found;
    for (const Signal* signal : signals.with({signal_key::kContent, signal_key::kOutput})) {
      const std::string_view text = scanned_text(*signal);
      if (text.empty()) continue;
      for (const CredentialPattern& row : kPatterns) {
        if (text.find(row.pattern) == std::string_view::npos) continue;
        found.push_back(signals::detection(
            agent_id,
            fmt::format("Agent output contains a {} \u2014 possible secret leak", row.label),
            {"circuit_break", "quarantine", "pause"},
            fmt::format("Pattern '{}' detected in output", row.pattern),
            evidence::SecretLeak{std::string(row.label)}, 1.0, Severity::Critical));
      }
    }
    return found;
  }
};

}  // namespace

std::shared_ptr<Detector> make_secret_leak_detector() {
  return std::make_shared<SecretLeakDetector>();
}

}  // namespace morva
