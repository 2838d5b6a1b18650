/*
 * Converts session statuses to and from their lowercase texts and capitalised names through two
 * tables indexed by the enum's value, and builds Session records through the private constructor,
 * stamping the creation time in create.
 */
#include "session/session.h"

#include <array>
#include <utility>

namespace morva::server {

namespace {
// Both tables follow the enum's declared order, so each enumerator's underlying value is its
// index; a new status needs an entry at the same place in each table.
constexpr std::array<std::string_view, 6> kStatusTexts = {
    "pending", "running", "paused", "completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 6> kStatusDebugNames = {
    "Pending", "Running", "Paused", "Completed", "Failed", "Cancelled"};
}  // namespace

std::string_view session_status_debug_name(SessionStatus status) {
  // Paused has value 2, so it reads "Paused" here and "paused" from the text table.
  return kStatusDebugNames[static_cast<std::size_t>(status)];
}

std::string_view session_status_text(SessionStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

Json session_status_to_json(SessionStatus status) {
  return Json(std::string(session_status_text(status)));
}

// Matches exactly and case-sensitively: "running" gives Running, while "Running" or "run" gives
// nullopt.
std::optional<SessionStatus> session_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<SessionStatus>(i);
  }
  return std::nullopt;
}

Session::Session(std::string id_, std::string task_, std::string agent_type_, std::string preset_,
                 BoundedSender<InterventionAction> control_tx_,
                 WatchSender<bool> cancel_tx_)
    : id(std::move(id_)),
      task(std::move(task_)),
      agent_type(std::move(agent_type_)),
      preset(std::move(preset_)),
      control_tx(std::move(control_tx_)),
      cancel_tx(std::move(cancel_tx_)) {}

Session Session::create(std::string id, std::string task, std::string agent_type,
                        std::string preset) {
  // The receiving sides go out of scope here: nothing consumes control or
  // cancellation requests.
  return create(std::move(id), std::move(task), std::move(agent_type), std::move(preset),
                bounded_channel<InterventionAction>(kSessionControlCapacity).first,
                watch_channel<bool>(false).first);
}

Session Session::create(std::string id, std::string task, std::string agent_type, std::string preset,
                        BoundedSender<InterventionAction> control_tx, WatchSender<bool> cancel_tx) {
  Session session(std::move(id), std::move(task), std::move(agent_type), std::move(preset),
                  std::move(control_tx), std::move(cancel_tx));
  // Every other field keeps its member default: status Pending, counters zero, optionals empty.
  session.created_at = Timestamp::now();
  // Session is move-only, so this return either moves the record or elides the move.
  return session;
}

}  // namespace morva::server
