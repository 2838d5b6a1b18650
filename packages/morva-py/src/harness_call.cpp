/*
 * Runs one harness call for the Python binding: a MockAgent set to succeed with the requested
 * turns, the preset text resolved by parse_preset, and a dry or normal harness run chosen by kind.
 */
#include "morva/py/harness_call.h"

#include <string>
#include <utility>

#include "morva/harness/runner.h"
#include "morva/py/preset_names.h"
#include "morva/sdk/agent.h"

namespace morva::py {

Result<HarnessRunResult> run_harness_call(std::string_view task, std::string_view preset,
                                          std::uint32_t turns, RunKind kind,
                                          RunCheckpoint checkpoint) {
  MockAgent agent(std::string(kAgentName), turns, /*succeed=*/true);
  // An unrecognised preset text runs solo; it is never an error.
  Preset rules = parse_preset(preset);
  SdkResult<HarnessRunResult> result = kind == RunKind::Dry
                                           ? run_harness_dry(agent, std::string(task), rules, std::move(checkpoint))
                                           : run_harness(agent, std::string(task), rules, std::move(checkpoint));
  // Only the error's message text survives; run_to_python throws it as RunError.
  if (!result) return Error{result.error().message()};
  return std::move(result).value();
}

}  // namespace morva::py
