// The three displays that branch on a tool's kind, over one table of tool
// names: the hook result text, the timeline's target and the result summary.
// Names are matched exactly, so near misses (case, a prefix, MCP tools) are
// other tools in all three.
#include <gtest/gtest.h>

#include <string>

#include "analysis/event_timeline.h"
#include "analysis/tool_instances.h"
#include "ingest/hook_event.h"
#include "ingest/tool_kind.h"
#include "support/report_json.h"

namespace morva::server {
namespace {

const Json kInput = {{"file_path", "/p"}, {"command", "ls -la"}, {"pattern", "TODO"},
                     {"url", "https://u"}, {"query", "q"}};
constexpr std::string_view kResult = "first line\nsecond line";

// The result text a PostToolUse hook of `tool` gives.
std::string hook_result_text(std::string_view tool) {
  const Json payload = {{"tool_input", kInput}};
  auto event = hook_to_agent_event("PostToolUse", "a", tool, payload, 1, [] { return Timestamp{}; });
  const auto* end = event ? event->get_if<events::ToolCallEnd>() : nullptr;
  return end ? end->result.content : "(no tool result)";
}

TEST(ToolKind, DisplaysByToolName) {
  // The input's compact JSON text cut at 60 characters.
  const std::string other_input = R"({"command":"ls -la","file_path":"/p","pattern":"TODO","query)";
  struct Case {
    std::string tool;
    ToolKind kind;
    std::string hook_text;
    std::string target;
    std::string summary;
  } cases[] = {
      {"Edit", ToolKind::FileEdit, "Modified /p", "Edit \u2192 /p", "first line"},
      {"Write", ToolKind::FileEdit, "Modified /p", "Write \u2192 /p", "first line"},
      {"Read", ToolKind::FileRead, "Read /p", "Read /p", "Read: first line"},
      {"Bash", ToolKind::Shell, "Command: ls -la", "$ ls -la", "$ first line"},
      {"PowerShell", ToolKind::Shell, "Command: ls -la", "$ ls -la", "$ first line"},
      {"Grep", ToolKind::ContentSearch, "Searched: TODO", "grep: TODO", "Grep: first line"},
      {"Glob", ToolKind::PathSearch, "Glob called", "glob: TODO", "Glob: first line"},
      {"WebFetch", ToolKind::Web, "WebFetch called", "WebFetch: https://u", "WebFetch completed"},
      {"WebSearch", ToolKind::Web, "WebSearch called", "WebSearch: https://u", "WebSearch completed"},
      {"Task", ToolKind::Other, "Task called", "Task: " + other_input, "Task: first line"},
      {"bash", ToolKind::Other, "bash called", "bash: " + other_input, "bash: first line"},
      {"Bash ", ToolKind::Other, "Bash  called", "Bash : " + other_input, "Bash : first line"},
      {"mcp__files__Read", ToolKind::Other, "mcp__files__Read called", "mcp__files__Read: " + other_input,
       "mcp__files__Read: first line"},
      {"", ToolKind::Other, " called", ": " + other_input, ": first line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_kind(c.tool), c.kind) << c.tool;
    EXPECT_EQ(hook_result_text(c.tool), c.hook_text) << c.tool;
    EXPECT_EQ(testing::tool_target(c.tool, kInput), c.target) << c.tool;
    EXPECT_EQ(testing::tool_result_summary(c.tool, kResult), c.summary) << c.tool;
  }
}

}  // namespace
}  // namespace morva::server
