// The three kinds of supervision rule. Rules are shared through
// std::shared_ptr and may be called from several threads at once: each keeps
// its running state behind its own locks, taken only within one call. Every
// operation completes at once and never waits, so the operations are plain
// synchronous calls even where the callers are coroutines.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/detection.h"
#include "morva/model/intervention.h"
#include "morva/model/json.h"
#include "morva/model/signal.h"

namespace morva {

// A watcher: turns one event into an optional JSON object of metrics whose
// "dimension" member holds the watcher's key. Glossary: "observer" is the same
// thing in the package name (morva-observers), the Python module
// (list_observers) and answer texts ("observers", switch type "observer"),
// which stay as they are; code names say watcher.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The registry key ("token", "orch", ...).
  virtual std::string_view name() const = 0;
  // The health dimension fed ("token_efficiency", "orchestration", ...).
  virtual std::string_view dimension() const = 0;
  // Borrows `event` for the call only; nullopt when the event says nothing here.
  virtual std::optional<Json> observe(const AgentEvent& event) = 0;
  // The same answer written into `out`, which the caller hands over empty (see
  // Signal::clear); false when there is none. Counts the event exactly as `observe` does: a
  // caller uses one or the other. The built-in watchers answer here and make
  // `observe` from it; others are read through `observe`.
  virtual bool observe_into(const AgentEvent& event, Signal& out) {
    std::optional<Json> answer = observe(event);
    if (!answer) return false;
    out.hold(std::move(*answer));
    return true;
  }
};

// A watcher that writes its answers as signals; its JSON answer is the
// signal's JSON form.
class SignalWatcher : public Watcher {
 public:
  std::optional<Json> observe(const AgentEvent& event) final {
    // One signal per thread keeps its member slots from call to call.
    thread_local Signal answer;
    answer.clear();
    if (!observe_into(event, answer)) return std::nullopt;
    return answer.to_json();
  }
  bool observe_into(const AgentEvent& event, Signal& out) override = 0;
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
  // The same over a signal list. The built-in detectors read the list's index
  // here and make `detect` from it; others are handed the JSON forms.
  virtual std::vector<Detection> detect_signals(std::string_view agent_id,
                                                const SignalList& signals) {
    return detect(agent_id, signals.json());
  }
};

// A detector that reads signal lists; JSON signals are read through a list
// that refers to them.
class SignalDetector : public Detector {
 public:
  std::vector<Detection> detect(std::string_view agent_id,
                                const std::vector<Json>& signals) final {
    return detect_signals(agent_id, SignalList::refer_to(signals));
  }
  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override = 0;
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
