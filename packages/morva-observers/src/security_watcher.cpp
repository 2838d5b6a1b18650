#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "morva/model/folded_patterns.h"
#include "morva/model/signal_keys.h"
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

// Made at compile time and shared: ingest builds a new watcher for every
// event, and the sets are the same for all of them.
constexpr FoldedPatterns kCredentials{kCredentialPatterns};
constexpr FoldedPatterns kInjections{kInjectionPhrases};
constexpr FoldedPatterns kCommands{kDangerousCommands};

// The patterns of `set` found in `text` as stored and in table order, whatever
// their order in the text; nullopt when none is. Every pass of a harness run
// scans every event of the history again, so the array is built only for a
// match, which is rare.
template <std::size_t N>
std::optional<Json> matches(const FoldedPatterns<N>& set, std::string_view text) {
  const std::bitset<N> found = set.find_in(text);
  if (found.none()) return std::nullopt;
  Json listed = Json::array();
  for (std::size_t i = 0; i < N; ++i) {
    if (found.test(i)) listed.push_back(std::string(set[i]));
  }
  return listed;
}

void alert(Signal& out, std::string_view kind, Json patterns) {
  out.add("alert").set_text(kind);
  out.add("dimension").set_text("security");
  out.add("patterns").set_other(std::move(patterns));
}

class SecurityWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "security"; }
  std::string_view dimension() const override { return "security"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (const auto* output = event.get_if<events::OutputComplete>()) {
      std::optional<Json> found = matches(kCredentials, output->content);
      if (!found) return false;
      alert(out, "secret_leak", std::move(*found));
      return true;
    }
    if (const auto* received = event.get_if<events::MessageReceived>()) {
      // Only plain text is scanned; tool calls, tasks and structured content are not.
      const auto* text = std::get_if<content::Text>(&received->content.value);
      if (text == nullptr) return false;
      std::optional<Json> found = matches(kInjections, text->text);
      if (!found) return false;
      alert(out, "prompt_injection", std::move(*found));
      return true;
    }
    if (const auto* call = event.get_if<events::ToolCallStart>()) {
      // Searched in the compact JSON text, so quotes and backslashes are
      // matched in their escaped form.
      thread_local std::string args;
      args.clear();
      append_json_compact(args, call->args);
      std::optional<Json> found = matches(kCommands, args);
      if (!found) return false;
      alert(out, "dangerous_tool_call", std::move(*found));
      out.add(signal_key::kTool).set_text(call->tool);
      return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Watcher> make_security_watcher() { return std::make_shared<SecurityWatcher>(); }

}  // namespace morva
