/*
 * Builds the JSON answers of the pause, resume and delete routes over the store's session map. A
 * pause or resume becomes one action offered to the session's control channel without waiting. A
 * deletion signals cancellation, erases the entry, then unlinks the session's files under a
 * save-pass exclusion taken before the store lock.
 */
#include "views/session_control.h"

#include "morva/model/intervention.h"
#include "morva/model/uuid.h"
#include "session/files.h"

namespace morva::server {

Json offer_control_request(const SessionMap& sessions, std::string_view id,
                           ControlRequest request) {
  auto found = sessions.find(std::string(id));
  if (found == sessions.end()) return Json::object({{"error", "session not found"}});
  const bool pause = request == ControlRequest::Pause;
  InterventionAction action =
      pause ? InterventionAction(actions::Pause{"user requested pause", Uuid::new_v4()})
            : InterventionAction(actions::Resume{});
  // Full and closed are one answer: either way the action is dropped.
  const bool queued = found->second.control_tx.try_send(std::move(action)).ok();
  Json out = Json::object();
  out[pause ? "paused" : "resumed"] = std::string(id);
  out["status"] = queued ? "ok" : "channel_full";
  return out;
}

std::optional<std::vector<std::string>> remove_session(SessionMap& sessions,
                                                       const std::string& id) {
  auto found = sessions.find(id);
  if (found == sessions.end()) return std::nullopt;
  // Stores true only while a receiving side exists; otherwise nothing is sent.
  found->second.cancel_tx.send(true);
  // The file names are read before the erase, because the erase destroys the session they come
  // from.
  std::vector<std::string> files = session_file_names(found->second);
  sessions.erase(found);
  return files;
}

Json deleted_json(std::string_view id) { return Json::object({{"deleted", std::string(id)}}); }

boost::asio::awaitable<Json> delete_session_everywhere(SessionStore store, std::string id) {
  const SavePassExclusion held = co_await exclude_save_passes();
  std::optional<std::vector<std::string>> files;
  {
    auto sessions = co_await store.write();
    files = remove_session(*sessions, id);
  }
  if (files) remove_session_files(held, *files);
  co_return deleted_json(id);
}

}  // namespace morva::server
