// The three kinds of supervision rule. Rules are shared through
// std::shared_ptr and may be called from several threads at once: each keeps
// its running state behind its own locks, taken only within one call. Every
// operation completes at once and never waits, so the operations are plain
// synchronous calls even where the callers are coroutines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/detection.h"
#include "morva/model/intervention.h"
#include "morva/model/signal.h"

namespace morva {

// A watcher: turns one event into an optional signal of metrics whose
// "dimension" member holds the watcher's key. Glossary: "observer" is the same
// thing in the package name (morva-observers), the Python module
// (list_observers) and answer texts ("observers", switch type "observer"),
// which stay as they are; code names say watcher. Callers that hold JSON
// values use `observe_json` (rule_json.h).
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The registry key ("token", "orch", ...).
  virtual std::string_view name() const = 0;
  // The health dimension fed ("token_efficiency", "orchestration", ...).
  virtual std::string_view dimension() const = 0;
  // Writes the answer to `event` into `out`, which the caller hands over empty
  // (see Signal::clear); false when the event says nothing here. Borrows
  // `event` for the call only.
  virtual bool observe_into(const AgentEvent& event, Signal& out) = 0;
};

// A detector: reads the signals of a pass and answers detections. Callers
// that hold JSON values use `detect_json` (rule_json.h).
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // Borrows `signals` for the call only. Non-object signals, missing keys and
  // values of another type contribute nothing.
  virtual std::vector<Detection> detect_signals(std::string_view agent_id, const SignalList& signals) = 0;
};

// A strategy: may answer one detection with an intervention.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t priority() const = 0;
  virtual std::optional<StrategyResult> apply(const Detection& detection) = 0;
};

}  // namespace morva
