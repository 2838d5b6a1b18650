#include "analysis/report_stream.h"

#include <optional>
#include <utility>

#include "analysis/event_timeline_rows.h"
#include "analysis/hook_trace_rows.h"
#include "analysis/tool_instances_rows.h"
#include "base/json_rows.h"

namespace morva::server {

namespace {

// Where the hook trace stands: its groups, the group being written and the
// next of its positions.
struct HookTraceCursor {
  std::vector<hook_trace_rows::HookGroup> groups;
  std::size_t group = 0;
  std::size_t position = 0;
  bool open = false;  // the group's head is written, its tail is not
};

class AnalysisWriter {
 public:
  AnalysisWriter(const Session& session, const Clock& now)
      : events_(session.events),  // the entries by pointer: nothing of them is copied
        members_(analysis_report_members(session, now, event_timeline_rows::timeline_row_count(session.events))),
        member_(members_.begin()) {}

  bool next(std::string& out) {
    // A frame is complete once it reaches the size, between two rows.
    auto enough = [this] { return text_.size() >= kAnswerFrameBytes; };
    while (!done_ && !enough()) {
      if (list_ < 0) {
        write_member();
      } else if (write_list(enough)) {
        list_done();
      }
    }
    out.swap(text_);
    text_.clear();
    return !done_;
  }

 private:
  // The next member, or the head of the next list.
  void write_member() {
    if (member_ == members_.end()) {
      text_ += '}';
      done_ = true;
      return;
    }
    text_ += member_ == members_.begin() ? '{' : ',';
    append_json_string(text_, member_.key());
    text_ += ':';
    for (std::size_t i = 0; i < kAnalysisListKeys.size(); ++i) {
      if (member_.key() != kAnalysisListKeys[i]) continue;
      list_ = static_cast<int>(i);
      list_rows_.emplace(text_);
      if (i == 1) hooks_.groups = hook_trace_rows::hook_groups(events_);
      return;
    }
    append_json_compact(text_, member_.value());
    ++member_;
  }

  template <class Enough>
  bool write_list(Enough&& enough) {
    switch (list_) {
      case 0:
        return event_timeline_rows::timeline_rows(*list_rows_, events_, timeline_next_, enough);
      case 1:
        return write_hook_trace(enough);
      case 2:
        return tool_instances_rows::prompt_instances(*list_rows_, events_, prompts_, enough);
      default:
        return tool_instances_rows::tool_instances(*list_rows_, events_, tools_, enough);
    }
  }

  void list_done() {
    list_rows_->finish();
    list_rows_.reset();
    list_ = -1;
    ++member_;
  }

  // As hook_trace_rows::hook_trace writes it with a TextRow per group, the
  // group's head and tail written here so that a group's rows may span frames.
  template <class Enough>
  bool write_hook_trace(Enough&& enough) {
    HookTraceCursor& at = hooks_;
    while (at.group < at.groups.size()) {
      const hook_trace_rows::HookGroup& group = at.groups[at.group];
      if (!at.open) {
        if (enough()) return false;
        if (at.group > 0) text_ += ',';
        text_ += "{\"count\":";
        text_ += std::to_string(group.positions.size());
        text_ += ",\"description\":";
        append_json_string(text_, group.description);
        text_ += ",\"events\":[";
        at.open = true;
        at.position = 0;
      }
      while (at.position < group.positions.size()) {
        if (enough()) return false;
        if (at.position > 0) text_ += ',';
        const std::size_t i = group.positions[at.position++];
        TextRow row(text_);
        hook_trace_rows::trace_row(row, i, events_[i]);
      }
      text_ += "],\"hook\":";
      append_json_string(text_, group.name);
      text_ += '}';
      at.open = false;
      ++at.group;
    }
    return true;
  }

  const KeptEvents events_;
  const Json members_;
  Json::const_iterator member_;
  std::string text_;
  bool done_ = false;
  int list_ = -1;  // the list being written, by its place in kAnalysisListKeys
  std::optional<TextList> list_rows_;
  std::size_t timeline_next_ = 0;
  HookTraceCursor hooks_;
  tool_instances_rows::PromptInstanceCursor prompts_;
  tool_instances_rows::ToolInstanceCursor tools_;
};

}  // namespace

PieceWriter analysis_report_writer(const Session& session, const Clock& now) {
  auto writer = std::make_shared<AnalysisWriter>(session, now);
  return [writer](std::string& out) { return writer->next(out); };
}

}  // namespace morva::server
