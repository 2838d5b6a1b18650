/*
 * Writes the event timeline as compact text through the row description shared with the tests in
 * event_timeline_rows.h. Also defines the tool-target display and the pressure percentage that the
 * timeline and hook-trace rows call.
 */
#include "analysis/event_timeline.h"
#include "analysis/event_timeline_rows.h"

#include <cmath>

#include "base/json_rows.h"
#include "analysis/report_text.h"
#include "base/json_reads.h"
#include "ingest/tool_kind.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"
#include "morva/model/unicode.h"

namespace morva::server {

using namespace event_timeline_rows;  // NOLINT(google-build-using-namespace): this file's own rows

// A ratio of 0.734 gives 73.4, which is cut to 73.
std::uint32_t pressure_percent(double ratio) { return saturating_cast<std::uint32_t>(ratio * 100.0); }

void append_tool_target(std::string& out, std::string_view tool, const Json& input) {
  // Each known kind returns from inside the switch; only Other reaches the generic form below.
  switch (tool_kind(tool)) {
    case ToolKind::FileEdit:
      out += tool;
      out += " \u2192 ";
      out += text_of(input, "file_path").value_or(kUnknownTarget);
      return;
    case ToolKind::FileRead:
      out += "Read ";
      out += text_of(input, "file_path").value_or(kUnknownTarget);
      return;
    case ToolKind::Shell:
      out += "$ ";
      append_cut_with_ellipsis(out, text_of(input, "command").value_or(kUnknownTarget), kCommandBytes);
      return;
    case ToolKind::ContentSearch:
      out += "grep: ";
      out += text_of(input, "pattern").value_or(kUnknownTarget);
      return;
    case ToolKind::PathSearch:
      out += "glob: ";
      out += text_of(input, "pattern").value_or(kUnknownTarget);
      return;
    case ToolKind::Web: {
      // "url" wins whenever present, even when it is not a text.
      out += tool;
      out += ": ";
      append_cut_with_ellipsis(out, first_present_text(input, "url", "query").value_or(kUnknownTarget),
                               kWebTargetBytes);
      return;
    }
    case ToolKind::Other:
      break;
  }
  out += tool;
  out += ": ";
  // Records where the input's text begins, so the cut below acts on that text alone and not on the
  // tool name before it.
  const std::size_t start = out.size();
  append_json_compact(out, input);
  // Appends the whole compact JSON and then trims it back to its first 60 UTF-8 characters, so the
  // cut never splits a multi-byte character.
  out.resize(start + utf8_prefix_chars(std::string_view(out).substr(start), kOtherInputChars).size());
}

std::uint64_t write_event_timeline(std::string& out, const KeptEvents& events) {
  TextList rows(out);
  std::size_t next = 0;
  // A stop test that never holds makes timeline_rows read every event in one pass, starting from
  // position 0.
  timeline_rows(rows, events, next, [] { return false; });
  return rows.finish();
}

}  // namespace morva::server
