#include <mutex>

#include "morva/model/signal_keys.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// US dollars per token, whatever the event's model; cache traffic is not priced.
constexpr double kInputPricePerMillion = 3.0;
constexpr double kOutputPricePerMillion = 15.0;

class CostWatcher final : public Observer {
 public:
  std::string_view name() const override { return "cost"; }
  std::string_view dimension() const override { return "cost"; }

  std::optional<Json> observe(const AgentEvent& event) override {
    const auto* usage = event.get_if<events::TokenUsage>();
    if (usage == nullptr) return std::nullopt;
    const double turn_cost = (static_cast<double>(usage->input) * kInputPricePerMillion +
                              static_cast<double>(usage->output) * kOutputPricePerMillion) /
                             1'000'000.0;
    // Held until the answer is built, so concurrent answers report totals in
    // the order of their additions.
    std::lock_guard lock(total_cost_mutex_);
    total_cost_ += turn_cost;
    Json answer = Json::object();
    answer[signal_key::kCostPerTurn.text] = turn_cost;
    answer["dimension"] = name();
    answer[signal_key::kModel.text] = usage->model;
    answer["total_cost"] = total_cost_;
    answer["turn_cost"] = turn_cost;
    return answer;
  }

 private:
  std::mutex total_cost_mutex_;
  double total_cost_ = 0.0;
};

}  // namespace

std::shared_ptr<Observer> make_cost_watcher() { return std::make_shared<CostWatcher>(); }

}  // namespace morva
