#include "views/audit.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/model/event_list.h"
#include "views/event_texts.h"

namespace morva::server {
namespace {

constexpr const char* kNotFound = "session not found";

Json not_found() { return Json::object({{"error", kNotFound}}); }

Json query_object(const QueryValues& query) {
  Json filters = Json::object();
  for (const auto& [key, value] : query) filters[key] = value;
  return filters;
}

// The held list's length, not the session's counter of ingested events: the
// list may be shorter (bounded in memory, newest kept on reload).
std::uint64_t held_events(const Session* session) {
  return session ? static_cast<std::uint64_t>(session->events.size()) : 0;
}

}  // namespace

Json audit_events_json(const Session* session, const std::string& id, const QueryValues& query) {
  Json out = Json::object();
  out["session_id"] = id;
  if (!session) {
    out["error"] = kNotFound;
    out["events"] = Json::array();
    return out;
  }
  Json events = events_to_json_list(session->events);
  out["count"] = static_cast<std::uint64_t>(events.size());
  out["events"] = std::move(events);
  // Echoed only: the trail is never filtered.
  out["filters"] = query_object(query);
  return out;
}

Json audit_report_json(const Session* session, const std::string& id) {
  if (!session) return not_found();
  bool active = session->result && session->result->intervention_count > 0;
  Json out = Json::object();
  out["agent_type"] = session->agent_type;
  out["events_count"] = held_events(session);
  out["harness_effectiveness"] = active ? "active" : "passive";
  out["result"] = session->result ? session->result->to_json() : Json(nullptr);
  out["session_id"] = id;
  out["status"] = session_status_to_json(session->status);
  out["task"] = session->task;
  return out;
}

Json audit_export_json(const Session* session, const std::string& id, const QueryValues& query) {
  auto format = query.find("format");
  Json out = Json::object();
  out["events"] = held_events(session);
  out["exported"] = true;
  out["format"] = format != query.end() ? format->second : std::string("json");
  out["session_id"] = id;
  return out;
}

Json audit_replay_json(const Session* session, const std::string& id) {
  if (!session) return not_found();
  Json out = Json::object();
  out["bookmarks"] = Json::array();
  out["session_id"] = id;
  out["timeline"] = events_to_json_list(session->events);
  return out;
}

namespace {

// Between two members of the list.
constexpr std::string_view kMemberSeparator = ",";

// Writes the entries `hold` took as the members of a JSON list between
// `head` and `tail`: small events packed into frames of at least
// kAnswerFrameBytes, a large one as a frame of its own from its shared text
// (views/event_texts.h). An entry is let go once written, so one the session
// dropped meanwhile is freed then; past the kept events' budget the account
// may take the rest away (KeptHold), and the answer then ends unfinished.
std::shared_ptr<StreamBody> event_list_body(std::string head, std::unique_ptr<KeptHold> hold, std::string tail) {
  struct Writer {
    std::string head;
    std::unique_ptr<KeptHold> hold;
    std::string tail;
    bool first = true;

    std::string_view separator() { return std::exchange(first, false) ? std::string_view() : kMemberSeparator; }
  };
  WriterCut cut = hold->cut();
  const std::size_t bookkeeping = hold->bookkeeping_bytes();
  auto writer = std::make_shared<Writer>(Writer{std::move(head), std::move(hold), std::move(tail)});
  std::shared_ptr<StreamBody> body = make_written_frames(
      [writer](StreamFrame& frame) {
        KeptHold::Access entries = writer->hold->access();
        if (!entries) return true;  // taken away: the body ends the answer
        // A new text each time: the frame before may still be going out.
        auto out = std::make_shared<std::string>(std::exchange(writer->head, std::string()));
        frame = StreamFrame{{}, out, {}};
        while (!entries->empty() && out->size() < kAnswerFrameBytes) {
          if (entries->bytes(0) >= kSharedEventTextBytes) {
            // What was packed before it goes first.
            if (!out->empty()) return true;
            frame = StreamFrame{writer->separator(), shared_event_text(entries->entry(0), entries->bytes(0)), {}};
            entries->pop_front();
            return true;
          }
          *out += writer->separator();
          append_event_json(*out, entries->front());
          entries->pop_front();
        }
        if (!entries->empty()) return true;
        *out += writer->tail;
        return false;
      },
      bookkeeping, std::move(cut));
  // Past the kept budget, the reader whose client took nothing longest gives
  // its entries up first.
  writer->hold->follow(body->progress());
  return body;
}

}  // namespace

std::shared_ptr<StreamBody> audit_events_body(const Session& session, const std::string& id,
                                              const QueryValues& query) {
  // Members in key order, as the value form prints them.
  std::string head = "{\"count\":" + std::to_string(session.events.size()) + ",\"events\":[";
  std::string tail = "],\"filters\":";
  append_json_compact(tail, query_object(query));
  tail += ",\"session_id\":";
  append_json_string(tail, id);
  tail += '}';
  return event_list_body(std::move(head), std::make_unique<KeptHold>(session.events), std::move(tail));
}

std::shared_ptr<StreamBody> audit_replay_body(const Session& session, const std::string& id) {
  std::string head = "{\"bookmarks\":[],\"session_id\":";
  append_json_string(head, id);
  head += ",\"timeline\":[";
  return event_list_body(std::move(head), std::make_unique<KeptHold>(session.events), "]}");
}

}  // namespace morva::server
