/*
 * Finds pairs of agents that are each recorded as waiting for the other, and reports them as
 * errors that ask for a reroute. detect_signals first folds the signals into one latest wait per
 * agent, indexed by name. It then checks every wait of at least min_wait_secs_ against the entry
 * of the agent it waits for. Names are quoted only for the finding, and lookups use the full
 * texts.
 */
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "signals.h"

namespace morva {
namespace {

// Points into the signals' own strings, so it is valid only while the SignalList given to
// detect_signals lives.
struct Wait {
  const std::string* agent;
  const std::string* waits_for;
  std::uint64_t secs;
};

class DeadlockDetector final : public Detector {
 public:
  explicit DeadlockDetector(std::uint64_t min_wait_secs) : min_wait_secs_(min_wait_secs) {}

  std::string_view name() const override { return "deadlock"; }
  std::string_view description() const override { return "Detects circular wait between agents"; }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    // One wait per agent, the latest listed; kept in order of first sight so
    // the detections come out in a stable order.
    std::vector<Wait> waits;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const Signal* signal : signals.with({signal_key::kWaitingAgent})) {
      const std::string* agent = signals::text(*signal, signal_key::kWaitingAgent);
      const std::string* waits_for = signals::text(*signal, signal_key::kWaitingFor);
      const auto secs = signals::unsigned_integer(*signal, signal_key::kWaitDurationSecs);
      if (agent == nullptr || waits_for == nullptr || !secs) continue;
      auto [it, inserted] = index.try_emplace(*agent, waits.size());
      if (inserted) {
        waits.push_back({agent, waits_for, *secs});
      } else {
        waits[it->second] = {agent, waits_for, *secs};
      }
    }

    std::vector<Detection> found;
    for (const Wait& wait : waits) {
      if (wait.secs < min_wait_secs_) continue;
      // Only two-agent cycles; the other side's wait is not held to the minimum.
      auto other = index.find(*wait.waits_for);
      // Example: A waits for B 40s and B waits for A 5s, with a minimum of 30. A's wait finds B
      // pointing back and yields one 40s finding, while B's is skipped at the minimum. With both
      // at 30s or more, the pair is reported twice, once from each side.
      if (other == index.end() || *waits[other->second].waits_for != *wait.agent) continue;
      const std::string a = finding_quote::quote(*wait.agent);
      const std::string b = finding_quote::quote(*wait.waits_for);
      found.push_back(signals::detection(
          agent_id, fmt::format("Deadlock: {}\u2194{} ({}s)", a, b, wait.secs), {"reroute"},
          fmt::format("Circular wait {}s", wait.secs), evidence::Deadlock{{a, b}, wait.secs}, 1.0,
          Severity::Error));
    }
    return found;
  }

 private:
  const std::uint64_t min_wait_secs_;
};

}  // namespace

std::shared_ptr<Detector> make_deadlock_detector(std::uint64_t min_wait_secs) {
  return std::make_shared<DeadlockDetector>(min_wait_secs);
}

}  // namespace morva
