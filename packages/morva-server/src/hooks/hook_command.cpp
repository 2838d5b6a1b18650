/*
 * Builds the per-platform hook command. Backslashes in the folder become forward slashes, and the
 * script path is quoted for the target shell. PowerShell is chosen only on Windows when Node.js is
 * not found.
 */
#include "hooks/hook_command.h"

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
  // Single quotes take no escapes, so each quote in the path closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  out.push_back('\'');
  for (char c : path) {
    if (c == '\'') {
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

std::string hook_command(HookPlatform platform, bool node_found, std::string_view folder,
                         std::uint16_t port) {
  // For example, C:\Users\a becomes C:/Users/a before the script name is appended.
  std::string slashed(folder);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (platform == HookPlatform::Windows && !node_found) {
    return fmt::format("powershell -NoProfile -ExecutionPolicy Bypass -File {} -Port {}",
                       quoted(platform, slashed + "/observe_hook.ps1"), port);
  }
  return fmt::format("node {} --port {}", quoted(platform, slashed + "/observe_hook.mjs"), port);
}

}  // namespace morva::server::hooks
