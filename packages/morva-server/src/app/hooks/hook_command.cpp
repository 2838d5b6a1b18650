/*
 * Builds the hook command line from plain inputs: hook_script picks the one script to register,
 * and hook_command joins the configuration folder with that script's file name, turns backslashes
 * into "/", quotes the path for the platform and appends the port.
 */
#include "app/hooks/hook_command.h"

#include <fmt/format.h>

namespace morva::server::hooks {

namespace {

std::string quoted(HookPlatform platform, std::string_view path) {
  std::string out;
  if (platform == HookPlatform::Windows) {
    // A Windows path cannot hold a double quote.
    out.push_back('"');
    out.append(path);
    out.push_back('"');
    return out;
  }
  out.push_back('\'');
  for (char c : path) {
    if (c == '\'') {
      // Closes the quote, emits an escaped quote and reopens, so a path such as /home/o'b becomes
      // '/home/o'\''b', which a POSIX shell reads as one word.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

HookPlatform current_platform() {
#ifdef _WIN32
  return HookPlatform::Windows;
#else
  return HookPlatform::Posix;
#endif
}

std::optional<HookScript> hook_script(HookPlatform platform, bool node_found, bool node_script,
                                      bool powershell_script) {
  // On POSIX the Node script is chosen even when node_found is false; only Windows falls back to
  // PowerShell.
  if (node_script && (node_found || platform == HookPlatform::Posix)) return HookScript::Node;
  if (platform == HookPlatform::Windows && powershell_script) return HookScript::PowerShell;
  return std::nullopt;
}

std::string_view script_file_name(HookScript script) {
  return script == HookScript::Node ? "observe_hook.mjs" : "observe_hook.ps1";
}

std::string hook_command(HookPlatform platform, HookScript script, std::string_view folder, std::uint16_t port) {
  std::string path(folder);
  for (char& c : path) {
    // For example, the folder C:\Users\a\.morva gives the path C:/Users/a/.morva/observe_hook.mjs.
    if (c == '\\') c = '/';
  }
  path.append("/").append(script_file_name(script));
  if (script == HookScript::PowerShell) {
    return fmt::format("powershell -NoProfile -ExecutionPolicy Bypass -File {} -Port {}", quoted(platform, path),
                       port);
  }
  return fmt::format("node {} --port {}", quoted(platform, path), port);
}

}  // namespace morva::server::hooks
