#include "morva/model/rule_json.h"

#include "morva/model/signal.h"

namespace morva {

std::optional<Json> observe_json(Watcher& watcher, const AgentEvent& event) {
  // One signal per thread keeps its member slots from call to call.
  thread_local Signal answer;
  answer.clear();
  if (!watcher.observe_into(event, answer)) return std::nullopt;
  return answer.to_json();
}

std::vector<Detection> detect_json(Detector& detector, std::string_view agent_id, const std::vector<Json>& signals) {
  return detector.detect_signals(agent_id, SignalList::refer_to(signals));
}

}  // namespace morva
