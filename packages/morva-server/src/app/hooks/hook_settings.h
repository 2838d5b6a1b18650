// The agent's settings document as the hook installer reads and changes it:
// {"hooks": {<event>: [{"matcher": "", "hooks": [{"type": "command",
// "command": ...}, ...]}, ...]}}. Everything else in it is the user's and is
// kept as it is. Pure functions over parsed documents; no file is touched.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva::server::hooks {

// The events that get our command, in the order they are handled.
inline constexpr std::array<std::string_view, 12> kHookEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",    "PostToolUse",
    "PostToolUseFailure", "SessionEnd", "Stop",          "PreCompact",
    "PostCompact",  "SubagentStart",    "SubagentStop",  "Notification"};

// A command bearing this mark, case-sensitively, counts as installed by this
// system, whatever else it says.
inline constexpr std::string_view kInstalledMark = "morva";

// True for a command that runs one of our installed scripts: such a command
// is rewritten to the current one (an earlier start may have named another
// port or left it unquoted).
bool runs_our_script(std::string_view command);

// The document in a settings text, or why the text must be left alone: a
// leading byte-order mark (the agent's own reader refuses it) or text that is
// not JSON.
Result<Json, std::string> parse_settings(std::string_view text);

struct SkippedEvent {
  std::string event;
  std::string reason;
};

struct SettingsMerge {
  // The document must not be changed at all (and was not): why.
  std::optional<std::string> refused;
  // Events left as they were because of their shape; the others were handled.
  std::vector<SkippedEvent> skipped;
  // Whether `document` differs from what was passed in.
  bool changed = false;
};

// Puts `command` into every event's first group whose "matcher" is "": where
// the group runs one of our scripts, the first such command becomes `command`
// (its other members kept) and later ones of ours are removed; where it holds
// another command with the mark, the event is left alone; otherwise `command`
// is appended. An event without such a group gets a new one at its end.
SettingsMerge merge_hook_settings(Json& document, std::string_view command);

}  // namespace morva::server::hooks
