// Start-up's hook installer: the port file, both hook scripts and one hook
// command per event in the agent's user settings, all naming the bound port.
// Problems are logged as warnings or ignored; start-up always goes on.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "assets/assets.h"
#include "app/hooks/hook_command.h"
#include "app/hooks/hook_settings.h"
#include "app/hooks/private_files.h"
#include "base/regular_file.h"
#include "base/home.h"
#include "app/hooks/install_agent_hooks.h"
#include "morva/server/logging.h"

namespace morva::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHooksLogTarget = "morva_server::hooks";
constexpr mode_t kPrivateFile = 0600;
// A settings file larger than this is left alone unread: the agent's own
// settings are a few kilobytes, and the bound keeps a hostile (say sparse)
// file from taking memory during start-up.
constexpr std::uint64_t kMaxSettingsFileBytes = 16ull * 1024 * 1024;

void warn(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warning, kHooksLogTarget, message, fields);
}

bool node_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
#ifdef _WIN32
  constexpr char kSeparator = ';';
  constexpr std::string_view kNode = "node.exe";
#else
  constexpr char kSeparator = ':';
  constexpr std::string_view kNode = "node";
#endif
  std::string_view rest(path);
  for (;;) {
    const std::size_t end = rest.find(kSeparator);
    const std::string_view dir = rest.substr(0, end);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / kNode;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Merges our command into the settings file; true when the entries are in
// place afterwards (written now or there already).
bool register_command(const fs::path& settings, std::string_view command) {
  const std::string file = settings.string();
  // A link is followed (dotfiles are often linked in); what it leads to must
  // still be a regular file.
  const fs::path target = hooks::follow_symlinks(settings);
  Json document = Json::object();
  mode_t mode = kPrivateFile;
  auto read = read_regular_file(target, kMaxSettingsFileBytes);
  // ENOTDIR: a component of the path is a file, so there is no settings file;
  // creating its folder below fails and says so.
  const bool exists = read || (read.error().error != ENOENT && read.error().error != ENOTDIR);
  if (exists) {
    if (!read) {
      warn("Agent settings left unchanged", {{"file", file}, {"reason", "it cannot be read: " + read.error().reason}});
      return false;
    }
    auto parsed = hooks::parse_settings(*read);
    if (!parsed) {
      warn("Agent settings left unchanged", {{"file", file}, {"reason", parsed.error()}});
      return false;
    }
    document = std::move(*parsed);
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;
  } else if (auto error = hooks::create_private_directories(target.parent_path())) {
    warn("Agent settings not written", {{"file", file}, {"reason", error.message()}});
    return false;
  }

  const hooks::SettingsMerge merge = hooks::merge_hook_settings(document, command);
  if (merge.refused) {
    warn("Agent settings left unchanged", {{"file", file}, {"reason", *merge.refused}});
    return false;
  }
  for (const auto& skipped : merge.skipped) {
    warn("Agent hook event left unchanged", {{"file", file}, {"event", skipped.event}, {"reason", skipped.reason}});
  }
  if (exists && !merge.changed) return true;
  if (auto error = hooks::replace_file(target, to_json_pretty(document), mode)) {
    warn("Agent settings not written", {{"file", file}, {"reason", error.message()}});
    return false;
  }
  return true;
}

}  // namespace

void install_agent_hooks(std::uint16_t port) {
  // The one home-folder rule of the server; no fallback to the working
  // folder: the settings found there would be a project's, not the user's.
  const auto home = home_dir();
  if (!home) {
    warn("Agent hooks not installed: neither USERPROFILE nor HOME names a home folder");
    return;
  }
  const fs::path folder = *home / ".morva";
  // A folder that cannot be made lets the writes below fail and say so.
  (void)hooks::create_private_directories(folder);
  (void)hooks::replace_file(folder / "port", std::to_string(port), kPrivateFile);
  // A script counts as in place when a regular file is there after the
  // write: the one written now, or an earlier start's copy that could not be
  // replaced.
  auto write_script = [&](hooks::HookScript script, std::string_view text, std::string_view kind) {
    const fs::path path = folder / hooks::script_file_name(script);
    if (auto error = hooks::replace_file(path, text, kPrivateFile)) {
      warn(fmt::format("Could not write {} hook: {}", kind, error.message()));
      std::error_code ec;
      return fs::is_regular_file(path, ec);
    }
    return true;
  };
  const bool node_script =
      write_script(hooks::HookScript::Node, assets::observe_hook_mjs(), "JS");
  const bool powershell_script =
      write_script(hooks::HookScript::PowerShell, assets::observe_hook_ps1(), "PS1");

  const hooks::HookPlatform platform = hooks::current_platform();
  const bool node_found = node_on_path();
  if (!node_found) {
    warn(platform == hooks::HookPlatform::Windows
             ? "Node.js (node) not found on PATH: the PowerShell hook is registered instead"
             : "Node.js (node) not found on PATH: the agent's hooks fail until it is installed");
  }
  const auto script = hooks::hook_script(platform, node_found, node_script, powershell_script);
  if (!script) {
    // The settings stay as they are: a command for a missing script would
    // fail the agent's hook on every event.
    const auto wanted = hooks::hook_script(platform, node_found, true, true);
    warn("Agent hooks not registered: the hook script is missing",
         {{"file", (folder / hooks::script_file_name(*wanted)).string()}});
    return;
  }
  const std::string command = hooks::hook_command(platform, *script, folder.string(), port);
  if (register_command(*home / ".claude" / "settings.json", command)) {
    log_event(LogLevel::Info, kHooksLogTarget, fmt::format("Morva hooks registered for port {}", port));
  }
}

}  // namespace morva::server
