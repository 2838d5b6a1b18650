#include "session/session_lists.h"

#include <string>

namespace morva::server {

void send_live(const Session& session, const AgentEvent& event) {
  if (session.events_tx.receiver_count() == 0) return;
  session.events_tx.send(event.clone());
}

void store_event(Session& session, AgentEvent event, std::optional<std::string_view> hook_name) {
  session.events.push_back(std::move(event));
  if (hook_name) session.hook_names.emplace_back(*hook_name);
  if (session.events.size() > kKeptEvents) {
    session.events.erase(session.events.begin());
    if (!session.hook_names.empty()) session.hook_names.erase(session.hook_names.begin());
  }
}

void trim_findings(Session& session, std::vector<Json>* released) {
  trim_oldest(session.detections, kKeptFindings, released);
  trim_oldest(session.strategy_results, kKeptFindings, released);
  trim_oldest(session.interventions, kKeptFindings, released);
}

}  // namespace morva::server
