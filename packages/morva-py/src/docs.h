// The texts `help()` shows for the module's functions, classes, methods and
// attributes, in one place. Each callable's text opens with its text
// signature ("name(params)\n--\n\n"), which the interpreter strips from
// `__doc__` and publishes as `__text_signature__` for `inspect.signature`;
// "$self" marks the instance of a method.
#pragma once

namespace morva::py {

inline constexpr const char* kCreateHarnessDoc =
    "create_harness(preset=\"solo\")\n--\n\n"
    "Return a new PyHarness that runs the mock agent under the named preset.\n"
    "\n"
    "The name is kept exactly as given and is read at every run; a name that is\n"
    "neither a preset nor an alias runs the solo preset. Same as PyHarness(preset).";

inline constexpr const char* kQuickRunDoc =
    "quick_run(task, preset=\"solo\", turns=4)\n--\n\n"
    "Run the mock agent for `turns` turns under a preset and return its HarnessRunResult.\n"
    "\n"
    "The call blocks, holding the interpreter lock, until the run ends; it needs no\n"
    "server. An unknown preset name runs the solo preset. A failed run raises\n"
    "RuntimeError with the run's error text.";

inline constexpr const char* kListPresetsDoc =
    "list_presets()\n--\n\n"
    "Return a new list of the 31 preset names; position i names preset i.";

inline constexpr const char* kListDetectorsDoc =
    "list_detectors()\n--\n\n"
    "Return a new list of the 16 detector names.";

inline constexpr const char* kListStrategiesDoc =
    "list_strategies()\n--\n\n"
    "Return a new list of the 14 intervention strategy names.";

inline constexpr const char* kListObserversDoc =
    "list_observers()\n--\n\n"
    "Return a new list of the 12 metric watcher names.";

inline constexpr const char* kGetVersionDoc =
    "get_version()\n--\n\n"
    "Return the module's version text.";

// These two lines are the function's documented text, word for word; the
// interpreter lock it holds is explained in the README.
inline constexpr const char* kServeDoc =
    "serve(port=3000)\n--\n\n"
    "Start the Morva dashboard server.\n"
    "Tries port 3000, then 3001, 3002... until it finds a free one.";

inline constexpr const char* kPyHarnessDoc =
    "PyHarness(preset=\"solo\")\n--\n\n"
    "A preset name under which to run the mock agent.\n"
    "\n"
    "The name is kept exactly as given (its repr shows it) and is resolved at every\n"
    "run; an unknown name runs the solo preset. Instances never change.";

inline constexpr const char* kRunDoc =
    "run($self, task)\n--\n\n"
    "Run the mock agent for 4 turns under this harness's preset and return its HarnessRunResult.";

inline constexpr const char* kRunWithDoc =
    "run_with($self, task, preset=\"solo\", turns=4)\n--\n\n"
    "Run the mock agent under the given preset and turns, like quick_run.\n"
    "\n"
    "This harness's own preset plays no part: without a preset argument the run\n"
    "uses solo.";

inline constexpr const char* kDryRunDoc =
    "dry_run($self, task)\n--\n\n"
    "Run like run() but queue no interventions: intervention_count is 0.";

// No text signature: the class cannot be called; quick_run and the PyHarness
// methods make its instances.
inline constexpr const char* kHarnessRunResultDoc =
    "The read-only outcome of one harness run, made by quick_run and PyHarness.";

inline constexpr const char* kToDictDoc =
    "to_dict($self)\n--\n\n"
    "Return a new dict of the five attributes, agent_id first.";

inline constexpr const char* kAgentIdDoc = "The id of the agent that ran.";
inline constexpr const char* kSuccessDoc = "Whether the agent reported success.";
inline constexpr const char* kObservationCountDoc = "The number of pipeline passes of the run.";
inline constexpr const char* kDetectionCountDoc = "The detections summed over all passes.";
inline constexpr const char* kInterventionCountDoc = "The number of passes that queued an intervention.";

}  // namespace morva::py
