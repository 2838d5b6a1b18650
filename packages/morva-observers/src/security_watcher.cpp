#include <array>
#include <bitset>
#include <stdexcept>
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

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// A pattern table with its lower-cased copy, made once. Matches are reported
// as stored and in table order, whatever their order in the text.
//
// Every pass of a harness run scans every event of the history again, so the
// scan is one walk over the text: a table of the patterns' first two bytes
// says where a pattern may start, and only there are patterns compared. An
// ASCII text is lower-cased on the fly, which is what the full lower-casing
// does to it; any other text is lower-cased in full first.
template <std::size_t N>
class PatternTable {
 public:
  explicit PatternTable(const std::array<std::string_view, N>& patterns) : patterns_(patterns) {
    for (std::size_t i = 0; i < N; ++i) {
      lowered_[i] = to_lower_full(patterns[i]);
      // Two bytes at least, so that the start table can hold every pattern.
      if (lowered_[i].size() < 2) throw std::logic_error("a pattern needs two bytes");
      starts_.set(pair_of(lowered_[i][0], lowered_[i][1]));
    }
  }

  // Full Unicode lower-casing on both sides, so a Kelvin sign in "to\u212Aen="
  // still matches "token=". An empty array when nothing matches; the array
  // is only built for a match, which is rare.
  Json matches(std::string_view text) const {
    if (text.empty()) return Json::array();
    std::string_view folded = text;
    if (!is_ascii(text)) {
      // One buffer per thread, reused: the scan then allocates nothing.
      thread_local std::string lowered;
      to_lower_full(text, lowered);
      folded = lowered;
    }
    std::bitset<N> found;
    for (std::size_t at = 0; at + 1 < folded.size(); ++at) {
      if (!starts_.test(pair_of(fold_ascii(folded[at]), fold_ascii(folded[at + 1])))) continue;
      for (std::size_t i = 0; i < N; ++i) {
        if (!found.test(i) && matches_at(folded, at, lowered_[i])) found.set(i);
      }
    }
    if (found.none()) return Json::array();
    Json listed = Json::array();
    for (std::size_t i = 0; i < N; ++i) {
      if (found.test(i)) listed.push_back(std::string(patterns_[i]));
    }
    return listed;
  }

 private:
  static std::size_t pair_of(char first, char second) {
    return static_cast<std::size_t>(static_cast<unsigned char>(first)) << 8 |
           static_cast<unsigned char>(second);
  }

  static bool matches_at(std::string_view text, std::size_t at, std::string_view pattern) {
    if (text.size() - at < pattern.size()) return false;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      if (fold_ascii(text[at + k]) != pattern[k]) return false;
    }
    return true;
  }

  const std::array<std::string_view, N>& patterns_;
  std::array<std::string, N> lowered_;
  std::bitset<1 << 16> starts_;
};

// Made once and shared: ingest builds a new watcher for every event, and the
// tables are the same for all of them.
const PatternTable<kCredentialPatterns.size()>& credential_table() {
  static const PatternTable<kCredentialPatterns.size()> table{kCredentialPatterns};
  return table;
}
const PatternTable<kInjectionPhrases.size()>& injection_table() {
  static const PatternTable<kInjectionPhrases.size()> table{kInjectionPhrases};
  return table;
}
const PatternTable<kDangerousCommands.size()>& command_table() {
  static const PatternTable<kDangerousCommands.size()> table{kDangerousCommands};
  return table;
}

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
  const PatternTable<kCredentialPatterns.size()>& credentials_ = credential_table();
  const PatternTable<kInjectionPhrases.size()>& injections_ = injection_table();
  const PatternTable<kDangerousCommands.size()>& commands_ = command_table();
};

}  // namespace

std::shared_ptr<Observer> make_security_watcher() { return std::make_shared<SecurityWatcher>(); }

}  // namespace morva
