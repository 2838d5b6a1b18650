// Which file references the hallucination detector refuses to look up.
#pragma once

#include <string_view>

namespace morva::reference_paths {

#ifdef _WIN32
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// A reference holding NUL names no file that could be looked up (and would be
// cut short by the operating system). On Windows, a path starting with two
// separators is a UNC name ("\\host\share") or a device name ("\\.\", "\\?\"),
// and "\??\" reaches the object namespace directly: looking one up can open a
// network connection or a device, so such a reference counts as missing.
constexpr bool refused(std::string_view path, bool windows_paths = kWindowsPaths) {
  if (path.find('\0') != std::string_view::npos) return true;
  if (!windows_paths) return false;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 4 && is_separator(path[0]) && path[1] == '?' && path[2] == '?' &&
         is_separator(path[3]);
}

}  // namespace morva::reference_paths
