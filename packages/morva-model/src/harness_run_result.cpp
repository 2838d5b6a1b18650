/*
 * Builds the JSON object of a harness run's counts, agent id and success flag.
 */
#include "morva/model/harness_run_result.h"

namespace morva {

Json HarnessRunResult::to_json() const {
  Json object = Json::object();
  object["agent_id"] = agent_id;
  object["observation_count"] = observation_count;
  object["detection_count"] = detection_count;
  object["intervention_count"] = intervention_count;
  object["success"] = success;
  return object;
}

}  // namespace morva
