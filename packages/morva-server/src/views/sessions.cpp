#include "views/sessions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/json_reads.h"
#include "base/json_rows.h"
#include "base/json_text_bound.h"
#include "morva/model/health_score.h"
#include "morva/model/intervention.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"
#include "morva/model/uuid.h"
#include "session/files.h"

namespace morva::server {

namespace {

// The dashboard's default address. The refusal names it whatever port the
// server bound, so the text is the same in every answer.
constexpr std::string_view kDashboardAddress = "http://127.0.0.1:3000";

// The most a row writes beside its texts: every count at 20 digits, every
// real at its longest and both date-times in far years come to about 1,000
// bytes. Reserved per row, the answer's buffer is never outgrown unless its
// texts need escapes; the untouched rest of it costs address space only.
constexpr std::size_t kRowTextBound = 1024;
// Texts are copied into blocks of this size; a text of more than a quarter
// of one gets a block of its own, so at most a quarter of a block is left
// unused when a new one is started.
constexpr std::size_t kTextBlockBytes = std::size_t{1} << 20;

Json completed_at_json(const Session& s) {
  return s.completed_at ? Json(date_time_text(*s.completed_at)) : Json(nullptr);
}

Json health_json(const Session& s) {
  return s.health_score ? s.health_score->to_json() : Json(nullptr);
}

// What one row of the list shows of a session. The texts are views into the
// session and the creation text's buffer, or into a snapshot's copies.
struct SessionSummary {
  std::string_view id;
  std::string_view task;
  std::string_view agent_type;
  SessionStatus status = SessionStatus::Pending;
  // Written once: the list is ordered by this text.
  std::string_view created_at;
  std::optional<Timestamp> completed_at;
  std::optional<HealthScore> health_score;
  std::uint64_t total_tokens = 0;
  std::uint64_t tool_calls = 0;
  std::optional<std::string_view> model;
  std::optional<std::string_view> stop_reason;
  std::uint64_t event_count = 0;
  std::uint64_t observation_count = 0;
  std::uint64_t detection_count = 0;
  std::uint64_t intervention_count = 0;
};

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// `created` receives the creation text that the summary's view shows.
SessionSummary summary_of(std::string_view id, const Session& s, std::string& created) {
  created.clear();
  append_rfc3339(created, s.created_at, OffsetStyle::PlusZero);
  return SessionSummary{
      .id = id,
      .task = s.task,
      .agent_type = s.agent_type,
      .status = s.status,
      .created_at = created,
      .completed_at = s.completed_at,
      .health_score = s.health_score,
      // Input plus output only: neither cache total is added.
      .total_tokens = saturating_add(s.total_input_tokens, s.total_output_tokens),
      .tool_calls = saturating_sum_of(s.tool_counts),
      .model = optional_view(s.model_name),
      .stop_reason = optional_view(s.stop_reason),
      .event_count = s.event_count,  // the counter, not the kept list
      .observation_count = s.observations.size(),
      .detection_count = s.detections.size(),
      .intervention_count = s.interventions.size(),
  };
}

template <class Row>
void optional_text(Row& row, const char* key, std::optional<std::string_view> text) {
  if (text) {
    row.text(key, *text);
  } else {
    row.null(key);
  }
}

// The row, once for both forms: members in ascending byte order of their
// keys (see base/json_rows.h).
template <class Row>
void summary_members(Row& row, const SessionSummary& s) {
  row.text("agent_type", s.agent_type);
  if (s.completed_at) {
    row.date_time("completed_at", *s.completed_at);
  } else {
    row.null("completed_at");
  }
  row.text("created_at", s.created_at);
  if (s.health_score) {
    row.value("health_score", *s.health_score);
  } else {
    row.null("health_score");
  }
  row.text("id", s.id);
  optional_text(row, "model", s.model);
  row.object("pipeline", [&](auto& pipeline) {
    pipeline.number("detection_count", s.detection_count);
    pipeline.number("event_count", s.event_count);
    pipeline.number("intervention_count", s.intervention_count);
    pipeline.number("observation_count", s.observation_count);
  });
  row.text("status", session_status_text(s.status));
  optional_text(row, "stop_reason", s.stop_reason);
  row.text("task", s.task);
  row.number("tool_calls", s.tool_calls);
  row.number("total_tokens", s.total_tokens);
}

// The answer's two members; `rows(answer, key)` adds the rows in list order.
template <class Answer, class Rows>
void list_members(Answer& answer, std::uint64_t total, Rows&& rows) {
  rows(answer, "sessions");
  answer.number("total", total);
}

// The list's order of two rows by their creation texts (none: the row has
// no text "created_at"): a row with a text first; texts descending, compared
// as unsigned bytes, a proper prefix the smaller.
bool comes_before(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (!a || !b) return a && !b;
  return *a > *b;
}

std::optional<std::string_view> sort_key(const Json& row) { return text_of(row, "created_at"); }

// A row's place in the list: the first bytes of its creation text as
// big-endian words, which compared as numbers order as the texts do (a text
// that ends first is padded with zero bytes, below any byte of the other
// unless it is a prefix of it, which the whole texts then settle). Most
// comparisons of a large sort never read a text.
struct Place {
  std::array<std::uint64_t, 3> head{};
  const SessionSummary* row = nullptr;

  explicit Place(const SessionSummary& of) : row(&of) {
    unsigned char bytes[sizeof head] = {};
    std::memcpy(bytes, of.created_at.data(), std::min(sizeof bytes, of.created_at.size()));
    for (std::size_t i = 0; i < head.size(); ++i) {
      for (std::size_t b = 0; b < sizeof head[i]; ++b) head[i] = head[i] << 8 | bytes[i * 8 + b];
    }
  }
  friend bool operator<(const Place& a, const Place& b) {
    for (std::size_t i = 0; i < a.head.size(); ++i) {
      if (a.head[i] != b.head[i]) return a.head[i] > b.head[i];
    }
    return comes_before(a.row->created_at, b.row->created_at);
  }
};

// Texts copied back to back into blocks that never move, so the views handed
// out stay valid while more are added.
class TextBlocks {
 public:
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* copy = nullptr;
    if (text.size() > kTextBlockBytes / 4) {
      copy = start_block(text.size());
    } else {
      if (text.size() > free_) {
        next_ = start_block(kTextBlockBytes);
        free_ = kTextBlockBytes;
      }
      copy = next_;
      next_ += text.size();
      free_ -= text.size();
    }
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }
  // The bytes of every block.
  std::size_t bytes() const { return bytes_; }

 private:
  char* start_block(std::size_t size) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    bytes_ += size;
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

Json session_summary_json(std::string_view id, const Session& s) {
  std::string created;
  Json row = Json::object();
  JsonRow members(row);
  summary_members(members, summary_of(id, s, created));
  return row;
}

void sort_sessions_newest_first(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return comes_before(sort_key(a), sort_key(b)); });
}

Json session_list_json(std::vector<Json> rows) {
  sort_sessions_newest_first(rows);
  Json out = Json::object();
  JsonRow answer(out);
  // The rows are moved in whole; JsonRow would copy them.
  list_members(answer, rows.size(), [&](JsonRow&, const char* key) { out[key] = Json(std::move(rows)); });
  return out;
}

struct SessionListSnapshot::Rows {
  TextBlocks texts;
  std::vector<SessionSummary> rows;
  std::string created;  // reused for each row's creation text before it is kept
};

SessionListSnapshot::SessionListSnapshot() : rows_(std::make_unique<Rows>()) {}

void SessionListSnapshot::reserve(std::size_t rows) { rows_->rows.reserve(rows); }

void SessionListSnapshot::add(std::string_view id, const Session& session) {
  TextBlocks& texts = rows_->texts;
  SessionSummary& row = rows_->rows.emplace_back(summary_of(id, session, rows_->created));
  for (std::string_view* text : {&row.id, &row.task, &row.agent_type, &row.created_at}) *text = texts.keep(*text);
  for (std::optional<std::string_view>* text : {&row.model, &row.stop_reason}) {
    if (*text) *text = texts.keep(**text);
  }
}

SessionListSnapshot::SessionListSnapshot(SessionListSnapshot&&) noexcept = default;
SessionListSnapshot& SessionListSnapshot::operator=(SessionListSnapshot&&) noexcept = default;
SessionListSnapshot::~SessionListSnapshot() = default;

std::string SessionListSnapshot::text() const {
  std::vector<Place> order(rows_->rows.begin(), rows_->rows.end());
  std::stable_sort(order.begin(), order.end());

  std::string out;
  out.reserve(rows_->texts.bytes() + (order.size() + 1) * kRowTextBound);
  {
    TextRow answer(out);
    list_members(answer, order.size(), [&](TextRow& members, const char* key) {
      members.objects(key, order, [](TextRow& row, const Place& place) { summary_members(row, *place.row); });
    });
  }
  return out;
}

void append_session_row(std::string& out, std::string_view id, const Session& session) {
  std::string created;
  TextRow row(out);
  summary_members(row, summary_of(id, session, created));
}

std::string session_created_text(const Session& session) {
  std::string created;
  append_rfc3339(created, session.created_at, OffsetStyle::PlusZero);
  return created;
}

namespace {

// The keys of the pipeline's four lists, in the order the detail writes them.
constexpr std::array<std::string_view, 4> kDetailListKeys = {"detections", "interventions", "observations",
                                                             "strategy_results"};

// What the detail writes whatever the session holds, beside its texts and
// lists: the keys, the counts, the two times, the status, and the health
// score's and the harness result's fixed members, about 1.5 KiB at their
// longest; and, for the written form, the writer itself.
constexpr std::size_t kDetailFixedBytes = 4 * 1024;

// The detail's members, the pipeline's four lists null: they are filled in
// by the value form and written from the kept entries by the streamed one.
Json detail_members(const Session& s) {
  Json pipeline = Json::object();
  for (std::string_view key : kDetailListKeys) pipeline[std::string(key)] = nullptr;
  pipeline["total_observations"] = std::uint64_t(s.observations.size());
  pipeline["total_detections"] = std::uint64_t(s.detections.size());
  pipeline["total_interventions"] = std::uint64_t(s.interventions.size());

  Json out = Json::object();
  out["id"] = s.id;
  out["task"] = s.task;
  out["agent_type"] = s.agent_type;
  out["preset"] = s.preset;
  out["status"] = session_status_to_json(s.status);
  out["created_at"] = date_time_text(s.created_at);
  out["completed_at"] = completed_at_json(s);
  out["health_score"] = health_json(s);
  out["result"] = s.result ? s.result->to_json() : Json(nullptr);
  out["event_count"] = std::uint64_t(s.events.size());  // kept events, not the counter
  out["pipeline"] = std::move(pipeline);
  return out;
}

// Pointers to the kept entries of one of the pipeline's lists, in its order.
using HeldEntries = std::vector<std::shared_ptr<const Json>>;

template <class List>
HeldEntries held_entries(const List& list) {
  HeldEntries refs;
  refs.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) refs.push_back(list.ref(i));
  return refs;
}

template <class List>
Json list_json(const List& list) {
  Json out = Json::array();
  for (const Json& entry : list) out.push_back(entry);
  return out;
}

// The detail's text around its four lists (five pieces, the lists between
// them) and the lists' entries by pointer, in kDetailListKeys's order.
class DetailWriter {
 public:
  explicit DetailWriter(const Session& s)
      : lists_{held_entries(s.detections), held_entries(s.interventions), held_entries(s.observations),
               held_entries(s.strategy_results)} {
    const Json members = detail_members(s);
    std::string* text = &texts_[0];
    std::size_t cut = 0;
    *text += '{';
    for (auto member = members.begin(); member != members.end(); ++member) {
      if (member != members.begin()) *text += ',';
      append_json_string(*text, member.key());
      *text += ':';
      if (member.key() != "pipeline") {
        append_json_compact(*text, member.value());
        continue;
      }
      *text += '{';
      for (auto item = member->begin(); item != member->end(); ++item) {
        if (item != member->begin()) *text += ',';
        append_json_string(*text, item.key());
        *text += ':';
        if (cut < kDetailListKeys.size() && item.key() == kDetailListKeys[cut]) {
          text = &texts_[++cut];  // the list goes here
        } else {
          append_json_compact(*text, item.value());
        }
      }
      *text += '}';
    }
    *text += '}';
    built_bytes_ = sizeof(DetailWriter);
    for (std::string& piece : texts_) {
      piece.shrink_to_fit();
      built_bytes_ += piece.capacity();
    }
    for (const HeldEntries& list : lists_) built_bytes_ += list.capacity() * sizeof(HeldEntries::value_type);
  }

  std::size_t built_bytes() const { return built_bytes_; }

  // A frame: the text up to the next list and that list's entries, whole,
  // until the frame is full.
  bool next(std::string& out) {
    while (out.size() < kAnswerFrameBytes) {
      if (in_list_) {
        HeldEntries& list = lists_[part_];
        while (position_ < list.size() && out.size() < kAnswerFrameBytes) {
          if (position_ > 0) out += ',';
          append_json_compact(out, *list[position_]);
          list[position_++].reset();  // written: the entry is the session's alone again
        }
        if (position_ < list.size()) break;
        out += ']';
        HeldEntries().swap(list);
        in_list_ = false;
        position_ = 0;
        ++part_;
        continue;
      }
      out += texts_[part_];
      std::string().swap(texts_[part_]);
      if (part_ == kDetailListKeys.size()) return false;
      out += '[';
      in_list_ = true;
    }
    return true;
  }

 private:
  std::array<std::string, kDetailListKeys.size() + 1> texts_;
  std::array<HeldEntries, kDetailListKeys.size()> lists_;
  std::size_t part_ = 0;      // the text, or the list after it, being written
  bool in_list_ = false;      // the list after text part_, its head written
  std::size_t position_ = 0;  // the list's next entry
  std::size_t built_bytes_ = 0;
};

std::size_t detail_texts_bound(const Session& s) {
  std::size_t bytes = kDetailFixedBytes + quoted_bound(s.id) + quoted_bound(s.task) + quoted_bound(s.agent_type) +
                      quoted_bound(s.preset);
  if (s.health_score) bytes += quoted_bound(s.health_score->agent_id);
  if (s.result) bytes += quoted_bound(s.result->agent_id);
  return bytes;
}

}  // namespace

Json session_detail_json(const Session& s) {
  Json out = detail_members(s);
  Json& pipeline = out["pipeline"];
  pipeline["detections"] = list_json(s.detections);
  pipeline["interventions"] = list_json(s.interventions);
  pipeline["observations"] = list_json(s.observations);
  pipeline["strategy_results"] = list_json(s.strategy_results);
  return out;
}

std::size_t session_detail_bound(const Session& s) {
  std::size_t bytes = detail_texts_bound(s);
  for (const Json& output : s.observations) bytes += compact_bound(output) + 1;
  for (const KeptFindings* findings : {&s.detections, &s.strategy_results, &s.interventions}) {
    for (const Json& finding : *findings) bytes += compact_bound(finding) + 1;
  }
  return bytes;
}

std::shared_ptr<StreamBody> session_detail_body(const Session& session) {
  auto writer = std::make_shared<DetailWriter>(session);
  const std::size_t built = writer->built_bytes();
  return make_written_body([writer](std::string& out) { return writer->next(out); }, built);
}

std::size_t session_detail_built_bound(const Session& s) {
  const std::size_t entries =
      s.observations.size() + s.detections.size() + s.interventions.size() + s.strategy_results.size();
  return detail_texts_bound(s) + entries * sizeof(HeldEntries::value_type);
}

Json session_not_found_json(std::string_view id) {
  Json out = Json::object();
  out["error"] = "session not found";
  out["id"] = std::string(id);
  return out;
}

Json manual_creation_refusal_json() {
  Json out = Json::object();
  out["error"] = "Manual session creation is disabled.";
  out["message"] = "Sessions are created automatically when you use your AI agent.";
  out["how"] = "Just use Claude Code, LangGraph, CrewAI, or any agent normally.";
  out["dashboard"] =
      "Open " + std::string(kDashboardAddress) + " to see auto-detected sessions.";
  return out;
}

Json checkpoints_json() {
  Json out = Json::object();
  out["checkpoints"] = Json::array();
  out["message"] = "Checkpoints not yet persisted to API";
  return out;
}

// ---- Pause, resume and removal ----------------------------------------------

Json offer_control_request(const Session* session, std::string_view id, ControlRequest request) {
  if (!session) return Json::object({{"error", "session not found"}});
  const bool pause = request == ControlRequest::Pause;
  InterventionAction action =
      pause ? InterventionAction(actions::Pause{"user requested pause", Uuid::new_v4()})
            : InterventionAction(actions::Resume{});
  // Full and closed are one answer: either way the action is dropped.
  const bool queued = session->control_tx.try_send(std::move(action)).ok();
  Json out = Json::object();
  out[pause ? "paused" : "resumed"] = std::string(id);
  out["status"] = queued ? "ok" : "channel_full";
  return out;
}

std::vector<std::string> cancel_removed_session(const Session& session) {
  // Stores true only while a receiving side exists; otherwise nothing is sent.
  session.cancel_tx.send(true);
  return session_file_names(session);
}

Json deleted_json(std::string_view id) { return Json::object({{"deleted", std::string(id)}}); }

boost::asio::awaitable<Json> delete_session_everywhere(SessionStore store, std::string id) {
  std::optional<std::vector<std::string>> files;
  if (const SessionHandle removed = store.remove(id)) {
    auto session = co_await removed->read();
    files = cancel_removed_session(*session);
  }
  if (files) remove_session_files(*files);
  co_return deleted_json(id);
}

}  // namespace morva::server
