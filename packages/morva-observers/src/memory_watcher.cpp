#include <atomic>

#include "morva/observers/observers.h"

namespace morva {
namespace {

// Every stored output is reckoned at about this many kilobytes.
constexpr double kKilobytesPerStore = 4.0;

class MemoryWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "memory"; }
  std::string_view dimension() const override { return "memory"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (event.is<events::ThinkingStart>() || event.is<events::ToolCallStart>()) {
      ++retrievals_;
    } else if (const auto* end = event.get_if<events::ToolCallEnd>()) {
      if (!end->result.is_error) ++hits_;
    } else if (event.is<events::OutputComplete>()) {
      ++stores_;
    }
    const std::uint64_t retrievals = retrievals_.load();
    const std::uint64_t hits = hits_.load();
    const std::uint64_t stores = stores_.load();
    out.add("dimension").set_text(name());
    out.add("growth_rate_kb_hr").set_real(static_cast<double>(stores) * kKilobytesPerStore);
    out.add("hit_rate").set_real(
        retrievals == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(retrievals));
    out.add("hits").set_unsigned(hits);
    out.add("retrievals").set_unsigned(retrievals);
    out.add("stored").set_unsigned(stores);
    return true;
  }

 private:
  std::atomic<std::uint64_t> retrievals_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> stores_{0};
};

}  // namespace

std::shared_ptr<Watcher> make_memory_watcher() { return std::make_shared<MemoryWatcher>(); }

}  // namespace morva
