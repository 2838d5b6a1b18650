#include <atomic>

#include "morva/observers/observers.h"

namespace morva {
namespace {

class OrchWatcher final : public Observer {
 public:
  std::string_view name() const override { return "orch"; }
  std::string_view dimension() const override { return "orchestration"; }

  std::optional<Json> observe(const AgentEvent& event) override {
    if (event.is<events::Completed>() || event.is<events::Failed>()) {
      // More finishes than agents must not wrap the unsigned count round to
      // four billion agents: it stops at 0.
      std::uint32_t active = active_agents_.load();
      while (active > 0 && !active_agents_.compare_exchange_weak(active, active - 1)) {
      }
    } else if (event.is<events::Forked>()) {
      ++total_forks_;
      ++active_agents_;
    }
    Json answer = Json::object();
    answer["active_agents"] = active_agents_.load();
    answer["dimension"] = name();
    answer["total_forks"] = total_forks_.load();
    return answer;
  }

 private:
  // The watched agent itself is running from the start.
  std::atomic<std::uint32_t> active_agents_{1};
  std::atomic<std::uint32_t> total_forks_{0};
};

}  // namespace

std::shared_ptr<Observer> make_orch_watcher() { return std::make_shared<OrchWatcher>(); }

}  // namespace morva
