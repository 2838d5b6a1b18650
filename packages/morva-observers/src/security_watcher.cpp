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
  // still matches "token=". An empty array when nothing matches; the array
  // is only built for a match, which is rare.
  Json matches(std::string_view text) const {
    if (text.empty()) return Json::array();
    // One buffer per thread, reused: most texts match nothing, and the scan
    // then allocates nothing.
    thread_local std::string lowered;
    to_lower_full(text, lowered);
    Json found;
    for (std::size_t i = 0; i < N; ++i) {
      if (lowered.find(lowered_[i]) != std::string::npos) {
        if (found.is_null()) found = Json::array();
        found.push_back(std::string(patterns_[i]));
      }
    }
    return found.is_null() ? Json::array() : found;
  }

 private:
  const std::array<std::string_view, N>& patterns_;
  std::array<std::string, N> lowered_;
};

void alert(Signal& out, std::string_view kind, Json patterns) {
  out.add("alert").set_text(kind);
  out.add("dimension").set_text("security");
  out.add("patterns").set_other(std::move(patterns));
}

class SecurityWatcher final : public SignalObserver {
 public:
  std::string_view name() const override { return "security"; }
  std::string_view dimension() const override { return "security"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (const auto* output = event.get_if<events::OutputComplete>()) {
      Json found = credentials_.matches(output->content);
      if (found.empty()) return false;
      alert(out, "secret_leak", std::move(found));
      return true;
    }
    if (const auto* received = event.get_if<events::MessageReceived>()) {
      // Only plain text is scanned; tool calls, tasks and structured content are not.
      const auto* text = std::get_if<content::Text>(&received->content.value);
      if (text == nullptr) return false;
      Json found = injections_.matches(text->text);
      if (found.empty()) return false;
      alert(out, "prompt_injection", std::move(found));
      return true;
    }
    if (const auto* call = event.get_if<events::ToolCallStart>()) {
      // Searched in the compact JSON text, so quotes and backslashes are
      // matched in their escaped form.
      thread_local std::string args;
      args.clear();
      append_json_compact(args, call->args);
      Json found = commands_.matches(args);
      if (found.empty()) return false;
      alert(out, "dangerous_tool_call", std::move(found));
      out.add(signal_key::kTool).set_text(call->tool);
      return true;
    }
    return false;
  }

 private:
  const PatternTable<kCredentialPatterns.size()> credentials_{kCredentialPatterns};
  const PatternTable<kInjectionPhrases.size()> injections_{kInjectionPhrases};
  const PatternTable<kDangerousCommands.size()> commands_{kDangerousCommands};
};

}  // namespace

std::shared_ptr<Observer> make_security_watcher() { return std::make_shared<SecurityWatcher>(); }

}  // namespace morva
