// The harness runner: one agent run under a rule set, reduced to its result.
//
// Each call is synchronous: it creates its own io_context, runs the agent and
// the passes on the calling thread and destroys the io_context before it
// returns; it starts no thread. An agent's SdkError comes back as the error
// half of the result; faults (a rule or agent throwing) propagate as
// exceptions.
#pragma once

#include <string>

#include "morva/harness/preset.h"
#include "morva/harness/registry.h"
#include "morva/harness/runtime.h"
#include "morva/model/harness_run_result.h"
#include "morva/sdk/agent.h"

namespace morva {

// The agent must outlive the call.
SdkResult<HarnessRunResult> run_harness(Agent& agent, std::string task, Preset preset,
                                        RunCheckpoint checkpoint = {});
// As run_harness, but passes queue no interventions.
SdkResult<HarnessRunResult> run_harness_dry(Agent& agent, std::string task, Preset preset,
                                            RunCheckpoint checkpoint = {});
// Runs over a registry the run takes over.
SdkResult<HarnessRunResult> run_agent(Agent& agent, std::string task, HarnessRegistry registry,
                                      RunConfig config);

}  // namespace morva
