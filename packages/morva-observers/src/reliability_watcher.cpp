#include <atomic>

#include "morva/observers/observers.h"

namespace morva {
namespace {

class ReliabilityWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "reliability"; }
  std::string_view dimension() const override { return "reliability"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (event.is<events::Failed>()) {
      ++errors_;
    } else if (const auto* end = event.get_if<events::ToolCallEnd>()) {
      if (end->result.is_error) {
        ++errors_;
      } else {
        ++successes_;
      }
    }
    const std::uint64_t errors = errors_.load();
    const std::uint64_t total = errors + successes_.load();
    out.add("dimension").set_text(name());
    out.add("error_rate").set_real(
        total == 0 ? 0.0 : static_cast<double>(errors) / static_cast<double>(total));
    out.add("total_ops").set_unsigned(total);
    return true;
  }

 private:
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> successes_{0};
};

}  // namespace

std::shared_ptr<Watcher> make_reliability_watcher() {
  return std::make_shared<ReliabilityWatcher>();
}

}  // namespace morva
