// What the coding agent's built-in tools do, known by their exact,
// case-sensitive names: the one classification that every display of a tool
// call or result branches on (the hook result text, the timeline's target,
// the tool instances' summary). Any other name, the agent's remaining tools
// and MCP tools included, is Other. Pure constant data.
#pragma once

#include <string_view>

namespace morva::server {

enum class ToolKind : unsigned char {
  FileEdit,       // Edit, Write: change the file at "file_path"
  FileRead,       // Read: the file at "file_path"
  Shell,          // Bash, PowerShell: run "command"
  ContentSearch,  // Grep: "pattern" over file contents
  PathSearch,     // Glob: "pattern" over file paths
  Web,            // WebFetch ("url"), WebSearch ("query")
  Other,
};

struct ToolKindRow {
  std::string_view name;
  ToolKind kind;
};

inline constexpr ToolKindRow kToolKinds[] = {
    {"Edit", ToolKind::FileEdit},       {"Write", ToolKind::FileEdit},  {"Read", ToolKind::FileRead},
    {"Bash", ToolKind::Shell},          {"PowerShell", ToolKind::Shell}, {"Grep", ToolKind::ContentSearch},
    {"Glob", ToolKind::PathSearch},     {"WebFetch", ToolKind::Web},    {"WebSearch", ToolKind::Web},
};

constexpr ToolKind tool_kind(std::string_view name) {
  for (const ToolKindRow& row : kToolKinds) {
    if (row.name == name) return row.kind;
  }
  return ToolKind::Other;
}

namespace tool_kind_detail {
// A name listed twice would make its second row dead, whatever it says.
constexpr bool names_are_unique() {
  for (std::size_t i = 0; i < std::size(kToolKinds); ++i) {
    for (std::size_t j = i + 1; j < std::size(kToolKinds); ++j) {
      if (kToolKinds[i].name == kToolKinds[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique(), "a tool name is listed twice");
}  // namespace tool_kind_detail

}  // namespace morva::server
