/*
 * Merges the hook command into the agent's settings document. parse_settings turns text into a
 * Json or a reason to leave it alone. merge_hook_settings checks the document's shape, creates the
 * "hooks" object and any missing event arrays, then hands each event in kHookEvents to
 * merge_event. runs_our_script and kInstalledMark decide which existing commands are rewritten,
 * dropped or left alone. Every step that alters the document sets the shared changed flag, so the
 * caller writes only when something differs.
 */
#include "app/hooks/hook_settings.h"

#include <algorithm>

#include "base/json_reads.h"

namespace morva::server::hooks {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Json command_entry(std::string_view command) {
  return Json::object({{"type", "command"}, {"command", std::string(command)}});
}

bool is_empty_matcher_group(const Json& group) {
  auto matcher = text_of(group, "matcher");
  return matcher && matcher->empty();
}

// Handles one event's array; a text when its shape keeps it unchanged.
std::optional<std::string> merge_event(Json& groups, std::string_view command, bool& changed) {
  if (!groups.is_array()) return "its value is not an array";
  // Only the first group whose matcher is exactly "" is used; later groups with an empty matcher
  // are never touched.
  auto group = std::find_if(groups.begin(), groups.end(), is_empty_matcher_group);
  if (group == groups.end()) {
    groups.push_back(Json::object({{"matcher", ""}, {"hooks", Json::array({command_entry(command)})}}));
    changed = true;
    return std::nullopt;
  }
  auto hooks = group->find("hooks");
  if (hooks == group->end() || !hooks->is_array()) {
    return "its group with the empty matcher has no \"hooks\" array";
  }
  Json& entries = *hooks;
  std::optional<std::size_t> ours;
  bool marked = false;
  // The index advances only when nothing was erased, so the entry that slides into slot i is
  // checked too. For example, three of our commands leave the first rewritten and the other two
  // erased.
  for (std::size_t i = 0; i < entries.size();) {
    const auto text = text_of(entries[i], "command");
    if (text && runs_our_script(*text)) {
      if (!ours) {
        ours = i;
        if (*text != command) {
          entries[i]["command"] = std::string(command);
          changed = true;
        }
      } else {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
        continue;
      }
    } else if (text && text->find(kInstalledMark) != std::string_view::npos) {
      marked = true;
    }
    ++i;
  }
  // A marked command that does not run our script blocks the append, as does a command of ours
  // that was already found.
  if (!ours && !marked) {
    entries.push_back(command_entry(command));
    changed = true;
  }
  return std::nullopt;
}

}  // namespace

bool runs_our_script(std::string_view command) {
  return command.find(".morva/observe_hook.mjs") != std::string_view::npos ||
         command.find(".morva/observe_hook.ps1") != std::string_view::npos;
}

Result<Json, std::string> parse_settings(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return std::string("it starts with a UTF-8 byte-order mark");
  auto document = parse_json(text);
  if (!document) return std::string("it is not valid JSON");
  return std::move(*document);
}

SettingsMerge merge_hook_settings(Json& document, std::string_view command) {
  SettingsMerge result;
  if (!document.is_null() && !document.is_object()) {
    result.refused = "the document is not a JSON object";
    return result;
  }
  auto hooks = document.is_object() ? document.find("hooks") : document.end();
  if (document.is_object() && hooks != document.end() && !hooks->is_object()) {
    result.refused = "its \"hooks\" member is not an object";
    return result;
  }
  // The null check comes after both refusals, so a refused document is never replaced; a null one
  // becomes an object and counts as a change.
  if (document.is_null()) {
    document = Json::object();
    result.changed = true;
  }
  if (!document.contains("hooks")) {
    document["hooks"] = Json::object();
    result.changed = true;
  }
  // events is a reference into the document, so each event array is changed in place.
  Json& events = document["hooks"];
  for (std::string_view event : kHookEvents) {
    const std::string key(event);
    if (!events.contains(key)) {
      events[key] = Json::array();
      result.changed = true;
    }
    if (auto reason = merge_event(events[key], command, result.changed)) {
      result.skipped.push_back({key, std::move(*reason)});
    }
  }
  return result;
}

}  // namespace morva::server::hooks
