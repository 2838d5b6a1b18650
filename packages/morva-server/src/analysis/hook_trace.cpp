/*
 * Writes the hook trace as compact text through the group description in hook_trace_rows.h; finish
 * closes the array that TextList opened.
 */
#include "analysis/hook_trace.h"
#include "analysis/hook_trace_rows.h"

#include <array>
#include <map>
#include <vector>
#include <string_view>

#include "analysis/event_timeline.h"
#include "base/json_rows.h"
#include "analysis/report_text.h"
#include "morva/model/timestamp.h"

namespace morva::server {

using namespace hook_trace_rows;  // NOLINT(google-build-using-namespace): this file's own rows

void write_hook_trace(std::string& out, const KeptEvents& events) {
  TextList groups(out);
  hook_trace(groups, events);
  groups.finish();
}

}  // namespace morva::server
