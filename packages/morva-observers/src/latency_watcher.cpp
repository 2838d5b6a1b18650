#include <algorithm>
#include <mutex>
#include <vector>

#include "morva/observers/observers.h"

namespace morva {
namespace {

class LatencyWatcher final : public Observer {
 public:
  std::string_view name() const override { return "latency"; }
  std::string_view dimension() const override { return "latency"; }

  std::optional<Json> observe(const AgentEvent& event) override {
    const auto* end = event.get_if<events::ToolCallEnd>();
    if (end == nullptr) return std::nullopt;
    const auto sample = static_cast<double>(end->result.duration_ms);

    std::lock_guard lock(samples_mutex_);
    // Kept sorted by inserting in place; samples are never trimmed.
    samples_.insert(std::upper_bound(samples_.begin(), samples_.end(), sample), sample);
    const std::size_t n = samples_.size();
    // Upper middle for an even count; the p95 index is n * 0.95 in double,
    // cut toward zero, which stays below n for every n.
    const std::size_t p50_index = n / 2;
    const auto p95_index = static_cast<std::size_t>(static_cast<double>(n) * 0.95);

    Json answer = Json::object();
    answer["count"] = static_cast<std::uint64_t>(n);
    answer["dimension"] = name();
    answer["p50_ms"] = samples_[p50_index];
    answer["p95_ms"] = samples_[std::min(p95_index, n - 1)];
    return answer;
  }

 private:
  std::mutex samples_mutex_;
  std::vector<double> samples_;
};

}  // namespace

std::shared_ptr<Observer> make_latency_watcher() { return std::make_shared<LatencyWatcher>(); }

}  // namespace morva
