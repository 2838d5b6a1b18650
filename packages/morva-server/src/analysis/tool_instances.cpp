/*
 * Formats parts of the tool and prompt instance lists as text. The write_ functions run the shared
 * row templates from tool_instances_rows into a TextList that appends to `out`, and call finish
 * once every row is written. append_tool_result_summary labels a finished call from its tool kind
 * and the first line of its result. prompt_chunk_json and append_prompt_chunk_head describe the
 * same prompt row, one as a Json value and the other as the opening of its text.
 */
#include "analysis/tool_instances.h"
#include "analysis/tool_instances_rows.h"

#include <map>
#include <optional>

#include "analysis/event_timeline.h"
#include "base/json_rows.h"
#include "analysis/report_text.h"
#include "ingest/tool_kind.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"

namespace morva::server {

using namespace tool_instances_rows;  // NOLINT(google-build-using-namespace): this file's own rows

void append_tool_result_summary(std::string& out, std::string_view tool, std::string_view content) {
  const std::optional<std::string_view> line = first_line(content);
  // The length is 0 both for empty content and for content that begins with a line feed.
  const std::size_t length = line ? line->size() : 0;
  switch (tool_kind(tool)) {
    case ToolKind::FileRead:
    case ToolKind::PathSearch:
    case ToolKind::ContentSearch:
      out += tool;
      out += ": ";
      append_cut_with_ellipsis(out, line.value_or(""), kFirstLineBytes);
      return;
    case ToolKind::Shell:
      if (length == 0) {
        out += tool;
        out += " executed";
      } else {
        out += "$ ";
        append_cut_with_ellipsis(out, *line, kFirstLineBytes);
      }
      return;
    case ToolKind::FileEdit:
      // A line of 1 to 99 bytes is shown whole; a 120-byte line or an empty one gives "<tool>
      // completed".
      if (length >= 1 && length < kEditLineLimit) {
        out += *line;
      } else {
        out += tool;
        out += " completed";
      }
      return;
    case ToolKind::Web:
      out += tool;
      out += " completed";
      return;
    case ToolKind::Other:
      break;
  }
  // The same rule with a lower limit: a line of 1 to 79 bytes is shown after the tool name.
  if (length >= 1 && length < kOtherLineLimit) {
    out += tool;
    out += ": ";
    out += *line;
  } else {
    out += tool;
    out += " completed";
  }
}

void write_tool_instances(std::string& out, const KeptEvents& events) {
  TextList rows(out);
  tool_instances(rows, events);
  rows.finish();
}

void write_prompt_instances(std::string& out, const KeptEvents& events) {
  TextList rows(out);
  prompt_instances(rows, events);
  rows.finish();
}

Json prompt_chunk_json(const std::string& text, std::uint64_t position) {
  Json row = Json::object();
  // Positions count from 0, but the shown index counts from 1.
  row["index"] = position + 1;
  row["text"] = text;
  row["length"] = std::uint64_t(text.size());
  row["estimated_tokens"] = quarter_rounded_up(text.size());
  return row;
}

void append_prompt_chunk_head(std::string& out, std::string_view text, std::uint64_t position) {
  // The members come in key order and carry the same values as prompt_chunk_json, so the text
  // matches that Json value written compactly.
  out += "{\"estimated_tokens\":";
  out += std::to_string(quarter_rounded_up(text.size()));
  out += ",\"index\":";
  out += std::to_string(position + 1);
  out += ",\"length\":";
  out += std::to_string(text.size());
  out += ",\"text\":";
}

}  // namespace morva::server
