// The sixteen detectors, each reached through one factory function that takes
// the detector's settings. Every call makes a new instance; the instance may be
// shared and called from several threads at once. Only "stale_context" keeps
// running state (its per-file read counts, behind its own lock), for the life
// of that one instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "morva/model/rules.h"

namespace morva {

// "loop": a tool named in at least `threshold` signals. `window` only appears
// in the message; the count covers the whole signal list.
std::shared_ptr<Detector> make_loop_detector(std::uint32_t threshold, std::uint32_t window);

// "stale_context": a file read `max_reads` times or more over the instance's
// life, and context pressure above `pressure_threshold`.
std::shared_ptr<Detector> make_stale_context_detector(std::uint32_t max_reads,
                                                      double pressure_threshold);

// "hallucination": file references that do not exist, resolved against
// `base_dir` (absolute references stand for themselves).
std::shared_ptr<Detector> make_hallucination_detector(std::string base_dir);

// "compliance_gap": every non-empty compliance-gap text.
std::shared_ptr<Detector> make_compliance_gap_detector();

// "cost_anomaly": the latest cost above `spike_factor` times the mean of the first five.
std::shared_ptr<Detector> make_cost_anomaly_detector(double spike_factor);

// "runaway_cost": mean second difference of the costs above `acceleration_threshold`.
std::shared_ptr<Detector> make_runaway_cost_detector(double acceleration_threshold);

// "output_degradation": mean fall of quality over the last three turns above
// `decline_threshold`.
std::shared_ptr<Detector> make_output_degradation_detector(double decline_threshold);

// "goal_drift": the output's 50-byte prefix differs from the task's.
std::shared_ptr<Detector> make_goal_drift_detector(double similarity_threshold);

// "resource_exhaustion": usage above `disk_limit` for "disk", `default_limit`
// for every other resource (both percentages).
std::shared_ptr<Detector> make_resource_exhaustion_detector(double disk_limit,
                                                            double default_limit);

// The wall clock that "conversation_stall" reads; injectable so tests are exact.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "conversation_stall": no message for `stall_secs` seconds or more.
std::shared_ptr<Detector> make_conversation_stall_detector(
    std::uint64_t stall_secs, WallClock clock = [] { return std::chrono::system_clock::now(); });

// "accuracy_risk": a "write" tool call and no content mentioning tests.
std::shared_ptr<Detector> make_accuracy_risk_detector();

// "model_mismatch": a complex task given to a cheap model.
std::shared_ptr<Detector> make_model_mismatch_detector();

// "variety_collapse": the share of outputs with equal 200-byte prefixes above
// `similarity_threshold`.
std::shared_ptr<Detector> make_variety_collapse_detector(double similarity_threshold);

// "deadlock": two agents waiting for each other, one side for `min_wait_secs` or more.
std::shared_ptr<Detector> make_deadlock_detector(std::uint64_t min_wait_secs);

// "secret_leak": credential patterns in a signal's "content" or "output" text.
std::shared_ptr<Detector> make_secret_leak_detector();

// "prompt_injection": instruction-override phrases in a signal's "content" text.
std::shared_ptr<Detector> make_prompt_injection_detector();

}  // namespace morva
