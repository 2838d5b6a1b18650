// The road of one harness call from Python: the mock agent "py-agent" with the
// requested turns, the preset its text names (see preset_names.h) and one run,
// normal or dry, on a runtime made for this call alone and discarded before it
// returns. Blocks the calling thread; shares nothing between calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "morva/harness/runtime.h"
#include "morva/model/harness_run_result.h"
#include "morva/model/result.h"

namespace morva::py {

inline constexpr std::string_view kAgentName = "py-agent";
inline constexpr std::uint32_t kDefaultTurns = 4;
inline constexpr std::string_view kDefaultPreset = "solo";

enum class RunKind { Normal, Dry };

// The run's result, or the text of the agent's error. Faults of the platform
// (a runtime that cannot be made) are thrown as boost::system::system_error;
// whatever `checkpoint` throws (see RunCheckpoint) ends the run and is thrown on.
Result<HarnessRunResult> run_harness_call(std::string_view task, std::string_view preset,
                                          std::uint32_t turns, RunKind kind,
                                          RunCheckpoint checkpoint = {});

// What `quick_run` and `PyHarness.run_with` take.
inline Result<HarnessRunResult> quick_run_blocking(std::string_view task, std::string_view preset,
                                                   std::uint32_t turns) {
  return run_harness_call(task, preset, turns, RunKind::Normal);
}

}  // namespace morva::py
