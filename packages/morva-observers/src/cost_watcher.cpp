#include <mutex>

#include "morva/model/signal_keys.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// US dollars per token, whatever the event's model; cache traffic is not priced.
constexpr double kInputPricePerMillion = 3.0;
constexpr double kOutputPricePerMillion = 15.0;

class CostWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "cost"; }
  std::string_view dimension() const override { return "cost"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    const auto* usage = event.get_if<events::TokenUsage>();
    if (usage == nullptr) return false;
    const double turn_cost = (static_cast<double>(usage->input) * kInputPricePerMillion +
                              static_cast<double>(usage->output) * kOutputPricePerMillion) /
                             1'000'000.0;
    // Held until the answer is built, so concurrent answers report totals in
    // the order of their additions.
    std::lock_guard lock(total_cost_mutex_);
    total_cost_ += turn_cost;
    out.add(signal_key::kCostPerTurn).set_real(turn_cost);
    out.add("dimension").set_text(name());
    out.add(signal_key::kModel).set_text(usage->model);
    out.add("total_cost").set_real(total_cost_);
    out.add("turn_cost").set_real(turn_cost);
    return true;
  }

 private:
  std::mutex total_cost_mutex_;
  double total_cost_ = 0.0;
};

}  // namespace

std::shared_ptr<Watcher> make_cost_watcher() { return std::make_shared<CostWatcher>(); }

}  // namespace morva
