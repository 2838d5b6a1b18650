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
#include "morva/model/json.h"

namespace morva {

// A watcher: turns one event into an optional JSON object of metrics whose
// "dimension" member holds the watcher's key.
class Observer {
 public:
  virtual ~Observer() = default;
  // The registry key ("token", "orch", ...).
  virtual std::string_view name() const = 0;
  // The health dimension fed ("token_efficiency", "orchestration", ...).
  virtual std::string_view dimension() const = 0;
  // Borrows `event` for the call only; nullopt when the event says nothing here.
  virtual std::optional<Json> observe(const AgentEvent& event) = 0;
};

// A detector: reads a list of JSON signals and answers detections.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // Non-object signals, missing keys and values of another type contribute nothing.
  virtual std::vector<Detection> detect(std::string_view agent_id,
                                        const std::vector<Json>& signals) = 0;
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
