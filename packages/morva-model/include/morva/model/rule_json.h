// The rule calls over JSON values, for the callers that hold them: the
// server, which stores the watchers' answers as JSON, and tests that write
// their cases as JSON. Rules themselves answer and read signals only
// (rules.h); these adapt at the edge, with the threads promise of the rule
// called.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "morva/model/detection.h"
#include "morva/model/json.h"
#include "morva/model/rules.h"

namespace morva {

// The watcher's answer to `event` as the JSON object its signal stands for;
// nullopt when there is none.
std::optional<Json> observe_json(Watcher& watcher, const AgentEvent& event);

// The detector's findings over `signals`, each read through a signal that
// refers to it.
std::vector<Detection> detect_json(Detector& detector, std::string_view agent_id, const std::vector<Json>& signals);

}  // namespace morva
