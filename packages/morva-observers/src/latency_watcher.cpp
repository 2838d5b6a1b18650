#include <algorithm>
#include <mutex>
#include <vector>

#include "morva/observers/observers.h"

namespace morva {
namespace {

class LatencyWatcher final : public SignalObserver {
 public:
  std::string_view name() const override { return "latency"; }
  std::string_view dimension() const override { return "latency"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    const auto* end = event.get_if<events::ToolCallEnd>();
    if (end == nullptr) return false;
    const auto sample = static_cast<double>(end->result.duration_ms);

    std::lock_guard lock(samples_mutex_);
    // Kept sorted by inserting in place; samples are never trimmed.
    samples_.insert(std::upper_bound(samples_.begin(), samples_.end(), sample), sample);
    const std::size_t n = samples_.size();
    // Upper middle for an even count; the p95 index is n * 0.95 in double,
    // cut toward zero, which stays below n for every n.
    const std::size_t p50_index = n / 2;
    const auto p95_index = static_cast<std::size_t>(static_cast<double>(n) * 0.95);

    out.add("count").set_unsigned(n);
    out.add("dimension").set_text(name());
    out.add("p50_ms").set_real(samples_[p50_index]);
    out.add("p95_ms").set_real(samples_[std::min(p95_index, n - 1)]);
    return true;
  }

 private:
  std::mutex samples_mutex_;
  std::vector<double> samples_;
};

}  // namespace

std::shared_ptr<Observer> make_latency_watcher() { return std::make_shared<LatencyWatcher>(); }

}  // namespace morva
