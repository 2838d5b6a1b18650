#include <atomic>
#include <limits>

#include "morva/model/saturating.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

double ratio(std::uint64_t numerator, std::uint64_t denominator) {
  return denominator == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
}

class TokenWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "token"; }
  std::string_view dimension() const override { return "token_efficiency"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (event.is<events::ToolCallCached>()) {
      ++cached_calls_;
      return false;
    }
    if (event.is<events::ToolCallStart>()) {
      ++started_calls_;
      return false;
    }
    const auto* usage = event.get_if<events::TokenUsage>();
    if (usage == nullptr) return false;
    if (usage->cache_read > 0) {
      ++cache_hits_;
    } else {
      ++cache_misses_;
    }
    const std::uint64_t hits = cache_hits_.load();
    const std::uint64_t misses = cache_misses_.load();
    out.add("cache_hit_rate").set_real(ratio(hits, hits + misses));
    out.add("dedup_rate").set_real(ratio(cached_calls_.load(), started_calls_.load()));
    out.add("dimension").set_text(name());
    out.add("total_tokens").set_unsigned(
        saturating_sum({usage->input, usage->output, usage->cache_read, usage->cache_write}));
    out.add("waste_tokens").set_unsigned(waste_tokens_.load());
    return true;
  }

 private:
  // Each counter stands alone, so one atomic apiece serves as its lock.
  std::atomic<std::uint64_t> cache_hits_{0};
  std::atomic<std::uint64_t> cache_misses_{0};
  std::atomic<std::uint64_t> cached_calls_{0};
  std::atomic<std::uint64_t> started_calls_{0};
  // Nothing measures wasted tokens yet; the answer reports the counter as is.
  std::atomic<std::uint64_t> waste_tokens_{0};
};

}  // namespace

std::shared_ptr<Watcher> make_token_watcher() { return std::make_shared<TokenWatcher>(); }

}  // namespace morva
