#include "views/audit.h"

#include <cstdint>
#include <utility>

#include "morva/model/event_list.h"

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

void add_event_texts(SharedPieces& pieces, const KeptEvents& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) pieces.text(",");
    // Shares the entry's ownership: the text lives while the answer sends it.
    pieces.shared(events.text(i));
  }
}

SharedPieces audit_events_pieces(const Session& session, const std::string& id, const QueryValues& query) {
  // Members in key order, as the value form prints them.
  SharedPieces pieces;
  std::string framing = "{\"count\":" + std::to_string(session.events.size()) + ",\"events\":[";
  pieces.text(framing);
  add_event_texts(pieces, session.events);
  framing = "],\"filters\":";
  append_json_compact(framing, query_object(query));
  framing += ",\"session_id\":";
  append_json_string(framing, id);
  framing += '}';
  pieces.text(framing);
  return pieces;
}

SharedPieces audit_replay_pieces(const Session& session, const std::string& id) {
  SharedPieces pieces;
  std::string framing = "{\"bookmarks\":[],\"session_id\":";
  append_json_string(framing, id);
  framing += ",\"timeline\":[";
  pieces.text(framing);
  add_event_texts(pieces, session.events);
  pieces.text("]}");
  return pieces;
}

}  // namespace morva::server
