#include <atomic>

#include "morva/observers/observers.h"

namespace morva {
namespace {

class OrchWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "orch"; }
  std::string_view dimension() const override { return "orchestration"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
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
    out.add("active_agents").set_unsigned(active_agents_.load());
    out.add("dimension").set_text(name());
    out.add("total_forks").set_unsigned(total_forks_.load());
    return true;
  }

 private:
  // The watched agent itself is running from the start.
  std::atomic<std::uint32_t> active_agents_{1};
  std::atomic<std::uint32_t> total_forks_{0};
};

}  // namespace

std::shared_ptr<Watcher> make_orch_watcher() { return std::make_shared<OrchWatcher>(); }

}  // namespace morva
