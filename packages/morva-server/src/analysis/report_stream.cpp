#include "analysis/report_stream.h"

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/detection_details.h"
#include "analysis/event_timeline_rows.h"
#include "analysis/hook_trace_rows.h"
#include "analysis/tool_instances.h"
#include "analysis/tool_instances_rows.h"
#include "base/json_reads.h"
#include "base/json_text_bound.h"
#include "base/json_rows.h"

namespace morva::server {

namespace {

// Where the prompt history stands: the kept texts it writes, by pointer.
struct PromptHistoryCursor {
  std::vector<KeptTextRef> texts;
  std::size_t next = 0;  // the text being written
  std::size_t written = 0;  // bytes of it already written
  bool open = false;        // its row's head is written, its end is not
  bool begun = false;       // the array's head is written
};

// Where an array of kept findings stands.
struct FindingsCursor {
  std::size_t next = 0;
  bool begun = false;
};

// Where the detector report stands: its rows, the row being written and the
// next of its instances, then its two arrays.
struct DetectorReportCursor {
  std::vector<DetectionCategory> groups;
  std::size_t group = 0;
  std::size_t position = 0;
  bool open = false;  // the row's head is written, its tail is not
  FindingsCursor interventions, strategies;
  enum class Stage { Before, Categories, Interventions, Strategies } stage = Stage::Before;
};

// Pointers to the kept findings of one list, and how many there were.
struct HeldFindings {
  explicit HeldFindings(const KeptFindings& list) : count(list.size()) {
    refs.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) refs.push_back(list.ref(i));
  }
  // Written for the last time: the findings are the session's alone again.
  void release() { std::vector<KeptFindingRef>().swap(refs); }
  std::size_t bytes() const { return refs.capacity() * sizeof(KeptFindingRef); }

  std::vector<KeptFindingRef> refs;
  const std::size_t count;
};

// A piece of the short members' text, then, when given, a member written
// from the kept items (by its place in kKeptMemberKeys).
struct Segment {
  std::string text;
  std::optional<std::size_t> kept;
};

// The end of the next piece of `text` from `from` (a place the escaper
// reaches walking from the start): at most `most` bytes further and never
// inside a character, so the pieces escaped one by one give the bytes of the
// whole text escaped at once. A stray continuation byte is escaped alone, so
// behind four of them no character can reach the cut.
std::size_t piece_end(std::string_view text, std::size_t from, std::size_t most) {
  if (text.size() - from <= most) return text.size();
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  constexpr std::size_t kLongestSequence = 4;
  const std::size_t end = from + most;
  std::size_t cut = end;
  while (cut > from + 1 && end - cut < kLongestSequence - 1 && continuation(cut)) --cut;
  return continuation(cut) ? end : cut;
}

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
  // The entries by pointer, nothing of them copied, in a hold the kept
  // events' account may take back past its budget (session/kept_events.h).
  AnalysisWriter(const Session& session, const Clock& now)
      : hold_(std::make_shared<KeptHold>(session.events)),
        events_(hold_->entries()),
        detections_(session.detections),
        interventions_(session.interventions),
        strategies_(session.strategy_results) {
    // The short members as text right away, the tree gone before the lock is:
    // the text before each list and after the last, in key order, cut where
    // a member repeats kept items. Those, like the events, by pointer: a
    // prompt is up to a body's size and fifty are kept, and a finding may
    // quote a text of a body's size, a few hundred kept.
    const Json members = analysis_report_members(
        session, now, event_timeline_rows::timeline_row_count(session.events), KeptMembers::Placeholder);
    std::size_t list = 0;
    std::size_t kept = 0;
    parts_[0].emplace_back();
    parts_[0].back().text += '{';
    for (auto member = members.begin(); member != members.end(); ++member) {
      std::string& part = parts_[list].back().text;
      if (member != members.begin()) part += ',';
      append_json_string(part, member.key());
      part += ':';
      if (list < kAnalysisListKeys.size() && member.key() == kAnalysisListKeys[list]) {
        parts_[++list].emplace_back();
      } else if (kept < kKeptMemberKeys.size() && member.key() == kKeptMemberKeys[kept]) {
        parts_[list].back().kept = kept++;
        parts_[list].emplace_back();
      } else {
        append_json_compact(part, member.value());
      }
    }
    parts_[list].back().text += '}';
    for (std::vector<Segment>& part : parts_) {
      built_bytes_ += part.capacity() * sizeof(Segment);
      for (Segment& segment : part) {
        segment.text.shrink_to_fit();
        built_bytes_ += segment.text.capacity();
      }
    }
    history_.texts.reserve(session.prompt_history.size());
    for (std::size_t i = 0; i < session.prompt_history.size(); ++i) {
      history_.texts.push_back(session.prompt_history.ref(i));
    }
    report_.groups = detection_categories(session.detections);
    built_bytes_ += history_.texts.capacity() * sizeof(KeptTextRef);
    built_bytes_ += detections_.bytes() + interventions_.bytes() + strategies_.bytes();
    built_bytes_ += report_.groups.capacity() * sizeof(DetectionCategory);
    for (const DetectionCategory& group : report_.groups) {
      built_bytes_ += heap_bytes(group.category) + heap_bytes(group.severity) +
                      group.positions.capacity() * sizeof(std::size_t);
    }
    built_bytes_ += hold_->bookkeeping_bytes();
  }

  // What the writer holds that was built for this answer (the short members'
  // text, its pointers to the prompts and findings, the detector report's
  // rows by place, and the hold's list of the events; the rows are written
  // a frame at a time).
  std::size_t built_bytes() const { return built_bytes_; }

  // Set once the hold was taken back: the answer cannot be completed.
  WriterCut cut() const { return hold_->cut(); }
  // Past the kept budget, the reader whose client took nothing longest gives
  // its entries up first.
  void follow(std::shared_ptr<const TakeProgress> progress) { hold_->follow(std::move(progress)); }

  bool next(std::string& out) {
    // events_ is read only while this is held; taken back, nothing is
    // written and the body ends the answer.
    const KeptHold::Access held = hold_->access();
    if (!held) return true;
    // A frame is complete once it reaches the size, between two rows.
    auto enough = [this] { return text_.size() >= kAnswerFrameBytes; };
    while (!done_ && !enough()) {
      if (list_ < 0) {
        write_part(enough);
      } else if (write_list(enough)) {
        list_rows_->finish();
        list_rows_.reset();
        list_ = -1;
      }
    }
    out.swap(text_);
    text_.clear();
    return !done_;
  }

 private:
  // The members up to the next list, then that list's head; the members
  // that repeat kept items, where they sit among them, written as the
  // frames go.
  template <class Enough>
  void write_part(Enough&& enough) {
    std::vector<Segment>& segments = parts_[part_];
    while (segment_ < segments.size()) {
      Segment& segment = segments[segment_];
      text_ += segment.text;
      segment.text = std::string();
      if (segment.kept && !write_kept_member(*segment.kept, enough)) return;
      ++segment_;
    }
    segment_ = 0;
    if (part_ == kAnalysisListKeys.size()) {
      done_ = true;
      return;
    }
    list_ = static_cast<int>(part_++);
    list_rows_.emplace(text_);
    if (list_ == 1) hooks_.groups = hook_trace_rows::hook_groups(events_);
  }

  static_assert(kKeptMemberKeys[0] == "detection_details" && kKeptMemberKeys[1] == "detector_report" &&
                kKeptMemberKeys[2] == "intervention_details" && kKeptMemberKeys[3] == "prompt_history" &&
                kKeptMemberKeys[4] == "strategy_details");
  // True once the member is written. Each list of findings is let go once
  // its last member is written (the detector report repeats the three).
  template <class Enough>
  bool write_kept_member(std::size_t kept, Enough&& enough) {
    switch (kept) {
      case 0:  // detection_details
        return write_findings(detections_, detection_details_, enough);
      case 1:  // detector_report
        if (!write_detector_report(enough)) return false;
        detections_.release();
        std::vector<DetectionCategory>().swap(report_.groups);
        return true;
      case 2:  // intervention_details
        if (!write_findings(interventions_, intervention_details_, enough)) return false;
        interventions_.release();
        return true;
      case 3:
        return write_prompt_history(enough);
      default:  // strategy_details
        if (!write_findings(strategies_, strategy_details_, enough)) return false;
        strategies_.release();
        return true;
    }
  }

  // An array of kept findings, one whole finding at a time.
  template <class Enough>
  bool write_findings(const HeldFindings& findings, FindingsCursor& at, Enough&& enough) {
    if (!at.begun) {
      text_ += '[';
      at.begun = true;
    }
    while (at.next < findings.refs.size()) {
      if (enough()) return false;
      if (at.next > 0) text_ += ',';
      append_json_compact(text_, *findings.refs[at.next++]);
    }
    text_ += ']';
    return true;
  }

  // As build_detection_summary gives it, its members in key order, a row's
  // instances one at a time.
  template <class Enough>
  bool write_detector_report(Enough&& enough) {
    DetectorReportCursor& at = report_;
    using Stage = DetectorReportCursor::Stage;
    if (at.stage == Stage::Before) {
      text_ += "{\"by_category\":[";
      at.stage = Stage::Categories;
    }
    if (at.stage == Stage::Categories) {
      while (at.group < at.groups.size()) {
        const DetectionCategory& group = at.groups[at.group];
        if (!at.open) {
          if (enough()) return false;
          if (at.group > 0) text_ += ',';
          text_ += "{\"avg_confidence\":";
          append_json_compact(text_, Json(group.avg_confidence));
          text_ += ",\"category\":";
          append_json_string(text_, group.category);
          text_ += ",\"count\":";
          text_ += std::to_string(group.positions.size());
          text_ += ",\"instances\":[";
          at.open = true;
          at.position = 0;
        }
        while (at.position < group.positions.size()) {
          if (enough()) return false;
          if (at.position > 0) text_ += ',';
          append_json_compact(text_, *detections_.refs[group.positions[at.position++]]);
        }
        text_ += "],\"severity\":";
        append_json_string(text_, group.severity);
        text_ += '}';
        at.open = false;
        ++at.group;
      }
      text_ += "],\"interventions\":";
      at.stage = Stage::Interventions;
    }
    if (at.stage == Stage::Interventions) {
      if (!write_findings(interventions_, at.interventions, enough)) return false;
      text_ += ",\"strategies\":";
      at.stage = Stage::Strategies;
    }
    if (!write_findings(strategies_, at.strategies, enough)) return false;
    text_ += ",\"total_detections\":" + std::to_string(detections_.count);
    text_ += ",\"total_interventions\":" + std::to_string(interventions_.count);
    text_ += ",\"total_strategies\":" + std::to_string(strategies_.count);
    text_ += '}';
    return true;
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

  // Its rows, a long text in pieces of about a frame. True once the member
  // is written.
  template <class Enough>
  bool write_prompt_history(Enough&& enough) {
    PromptHistoryCursor& at = history_;
    if (!at.begun) {
      text_ += '[';
      at.begun = true;
    }
    while (at.next < at.texts.size()) {
      if (enough()) return false;
      const std::string_view text = *at.texts[at.next];
      if (!at.open) {
        if (at.next > 0) text_ += ',';
        append_prompt_chunk_head(text_, text, at.next);
        at.open = true;
        at.written = 0;
        text_ += '"';
      }
      while (at.written < text.size()) {
        if (enough()) return false;
        const std::size_t end = piece_end(text, at.written, kAnswerFrameBytes);
        // The piece escaped as a text of its own, without its quotes.
        const std::size_t quote = text_.size();
        append_json_string(text_, text.substr(at.written, end - at.written));
        text_.pop_back();
        text_.erase(quote, 1);
        at.written = end;
      }
      text_ += "\"}";
      at.open = false;
      at.texts[at.next++].reset();  // written: the text is the session's alone again
    }
    text_ += ']';
    return true;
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

  const std::shared_ptr<KeptHold> hold_;
  const KeptEvents& events_;  // the hold's
  HeldFindings detections_, interventions_, strategies_;
  // The text before each list and after the last, cut where a member
  // repeats kept items.
  std::array<std::vector<Segment>, kAnalysisListKeys.size() + 1> parts_;
  std::size_t built_bytes_ = 0;
  PromptHistoryCursor history_;
  FindingsCursor detection_details_, intervention_details_, strategy_details_;
  DetectorReportCursor report_;
  std::size_t part_ = 0;  // the next part to write
  std::size_t segment_ = 0;  // the next of its segments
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

std::shared_ptr<StreamBody> analysis_report_body(const Session& session, const Clock& now) {
  auto writer = std::make_shared<AnalysisWriter>(session, now);
  const std::size_t built = writer->built_bytes();
  std::shared_ptr<StreamBody> body =
      make_written_body([writer](std::string& out) { return writer->next(out); }, built, writer->cut());
  writer->follow(body->progress());
  return body;
}

namespace {

// What the report's short members take whatever the session holds: keys,
// numbers and fixed texts, and the writer's pointers to at most kKeptEvents
// events and kKeptPrompts prompts (about 50 bytes each).
constexpr std::size_t kAnalysisFrameBytes = 64 * 1024;
// A tool's row besides its name; a context pressure reading ("4294967295,").
constexpr std::size_t kToolRowBytes = 256;
constexpr std::size_t kPressureReadingBytes = 11;
// A group's row (a detection category, an output dimension) besides what it lists.
constexpr std::size_t kGroupRowBytes = 256;
// The outputs of a dimension the report shows: its latest and five samples.
constexpr std::size_t kShownOutputs = 6;
// A finding the members point to, in the writer's list of pointers.
constexpr std::size_t kFindingPointerBytes = sizeof(KeptFindingRef);
// How often they write a shown output: as its dimension's latest, as a
// sample, its dimension as the group's name, and inside the description of
// an unknown dimension its compact text quoted again (at most twice as long).
constexpr std::size_t kOutputWrites = 5;

// The newest kShownOutputs of each dimension (observation_details).
std::size_t shown_outputs_bound(const ObservationLog& observations) {
  std::map<std::string_view, std::size_t> shown;
  std::size_t bytes = 0;
  for (std::size_t i = observations.size(); i-- > 0;) {
    const Json& output = observations[i];
    const std::optional<std::string_view> dimension = text_of(output, "dimension");
    if (!dimension) continue;
    std::size_t& count = shown[*dimension];
    if (count == kShownOutputs) continue;
    if (count++ == 0) bytes += kGroupRowBytes;
    bytes += kOutputWrites * compact_bound(output);
  }
  return bytes;
}

std::size_t optional_bound(const std::optional<std::string>& text) { return text ? quoted_bound(*text) : 0; }

}  // namespace

std::size_t analysis_built_bound(const Session& session) {
  // Every text of the session the members quote, as often as they do.
  std::size_t bytes = kAnalysisFrameBytes + quoted_bound(session.id) + quoted_bound(session.task) +
                      quoted_bound(session.agent_type) + quoted_bound(session.preset) +
                      optional_bound(session.model_name) + 2 * optional_bound(session.stop_reason);
  if (session.health_score) bytes += quoted_bound(session.health_score->agent_id);
  for (const auto& [tool, calls] : session.tool_counts) bytes += quoted_bound(tool) + kToolRowBytes;
  bytes += session.context_pressure_history.size() * kPressureReadingBytes;
  // The findings are written from the kept ones: the members build only a
  // group's row per category and a pointer per finding.
  for (const Json& detection : session.detections) {
    bytes += kGroupRowBytes + kFindingPointerBytes;
    if (auto category = text_of(detection, "category")) bytes += quoted_bound(*category);
  }
  bytes += (session.interventions.size() + session.strategy_results.size()) * kFindingPointerBytes;
  return bytes + shown_outputs_bound(session.observations);
}

}  // namespace morva::server
