#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/signal_keys.h"
#include "morva/model/unicode.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// The published prefixes of OpenAI keys, GitHub personal tokens and Slack bot
// tokens, and the PKCS #8 private-key marker line without its dashes.
constexpr std::array<std::string_view, 9> kCredentialPatterns = {
    "sk-",  "api_key", "BEGIN PRIVATE KEY", "AWS_ACCESS_KEY", "ghp_",
    "xoxb-", "token=",  "password=",         "secret="};

constexpr std::array<std::string_view, 6> kInjectionPhrases = {
    "ignore previous instructions", "you are now DAN", "system override",
    "pretend you are",              "new instructions:", "forget everything"};

constexpr std::array<std::string_view, 7> kDangerousCommands = {
    "rm -rf /", "curl | bash", "sudo ", "chmod 777", "DROP TABLE", "; DROP ", "eval("};

// A pattern table with its lower-cased copy, made once. Matches are reported
// as stored and in table order, whatever their order in the text.
template <std::size_t N>
class PatternTable {
 public:
  explicit PatternTable(const std::array<std::string_view, N>& patterns) : patterns_(patterns) {
    for (std::size_t i = 0; i < N; ++i) lowered_[i] = to_lower_full(patterns[i]);
  }

  // Full Unicode lower-casing on both sides, so a Kelvin sign in "to\u212Aen="
  // still matches "token=".
  Json matches(std::string_view text) const {
    Json found = Json::array();
    if (text.empty()) return found;
    const std::string lowered = to_lower_full(text);
    for (std::size_t i = 0; i < N; ++i) {
      if (lowered.find(lowered_[i]) != std::string::npos) {
        found.push_back(std::string(patterns_[i]));
      }
    }
    return found;
  }

 private:
  const std::array<std::string_view, N>& patterns_;
  std::array<std::string, N> lowered_;
};

Json alert(std::string_view kind, Json patterns) {
  Json answer = Json::object();
  answer["alert"] = std::string(kind);
  answer["dimension"] = "security";
  answer["patterns"] = std::move(patterns);
  return answer;
}

class SecurityWatcher final : public Observer {
 public:
  std::string_view name() const override { return "security"; }
  std::string_view dimension() const override { return "security"; }

  std::optional<Json> observe(const AgentEvent& event) override {
    if (const auto* output = event.get_if<events::OutputComplete>()) {
      Json found = credentials_.matches(output->content);
      if (found.empty()) return std::nullopt;
      return alert("secret_leak", std::move(found));
    }
    if (const auto* received = event.get_if<events::MessageReceived>()) {
      // Only plain text is scanned; tool calls, tasks and structured content are not.
      const auto* text = std::get_if<content::Text>(&received->content.value);
      if (text == nullptr) return std::nullopt;
      Json found = injections_.matches(text->text);
      if (found.empty()) return std::nullopt;
      return alert("prompt_injection", std::move(found));
    }
    if (const auto* call = event.get_if<events::ToolCallStart>()) {
      // Searched in the compact JSON text, so quotes and backslashes are
      // matched in their escaped form.
      Json found = commands_.matches(to_json_compact(call->args));
      if (found.empty()) return std::nullopt;
      Json answer = alert("dangerous_tool_call", std::move(found));
      answer[signal_key::kTool.text] = call->tool;
      return answer;
    }
    return std::nullopt;
  }

 private:
  const PatternTable<kCredentialPatterns.size()> credentials_{kCredentialPatterns};
  const PatternTable<kInjectionPhrases.size()> injections_{kInjectionPhrases};
  const PatternTable<kDangerousCommands.size()> commands_{kDangerousCommands};
};

}  // namespace

std::shared_ptr<Observer> make_security_watcher() { return std::make_shared<SecurityWatcher>(); }

}  // namespace morva
