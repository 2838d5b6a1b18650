#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "morva/observers/observers.h"

namespace morva {
namespace {

// A sorted multiset of samples held as value -> count, and one cursor per
// reported rank. Samples are never trimmed and a pass re-reads the whole
// history, so a long run holds millions of them: a sorted vector (with an
// insert and two far reads per sample) grew slower with the run, while equal
// durations, the common case, share one node here and a cursor moves at most
// a step or two per sample.
class SampleRanks {
 public:
  struct Cursor {
    std::map<double, std::uint64_t>::const_iterator at;
    std::uint64_t offset = 0;  // within the run of equal samples at `at`
    std::uint64_t rank = 0;    // the sorted position it stands for
  };

  void insert(double sample) {
    auto [it, inserted] = counts_.try_emplace(sample, 0);
    ++it->second;
    ++size_;
    if (size_ == 1) {
      for (Cursor* cursor : {&p50_, &p95_}) *cursor = Cursor{it, 0, 0};
      return;
    }
    // An equal sample goes after the run's present members, so it moves a
    // cursor on its run no more than one above it.
    for (Cursor* cursor : {&p50_, &p95_}) {
      if (sample < cursor->at->first) ++cursor->rank;
    }
  }

  // Moves `cursor` to sorted position `rank`.
  void seek(Cursor& cursor, std::uint64_t rank) const {
    while (cursor.rank < rank) {
      if (cursor.offset + 1 < cursor.at->second) {
        ++cursor.offset;
      } else {
        ++cursor.at;
        cursor.offset = 0;
      }
      ++cursor.rank;
    }
    while (cursor.rank > rank) {
      if (cursor.offset > 0) {
        --cursor.offset;
      } else {
        --cursor.at;
        cursor.offset = cursor.at->second - 1;
      }
      --cursor.rank;
    }
  }

  std::uint64_t size() const { return size_; }
  Cursor& p50() { return p50_; }
  Cursor& p95() { return p95_; }

 private:
  std::map<double, std::uint64_t> counts_;
  std::uint64_t size_ = 0;
  Cursor p50_, p95_;
};

class LatencyWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "latency"; }
  std::string_view dimension() const override { return "latency"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    const auto* end = event.get_if<events::ToolCallEnd>();
    if (end == nullptr) return false;
    const auto sample = static_cast<double>(end->result.duration_ms);

    std::lock_guard lock(samples_mutex_);
    samples_.insert(sample);
    const std::uint64_t n = samples_.size();
    // Upper middle for an even count; the p95 index is n * 0.95 in double,
    // cut toward zero, which stays below n for every n.
    const std::uint64_t p50_index = n / 2;
    const auto p95_index = static_cast<std::uint64_t>(static_cast<double>(n) * 0.95);
    samples_.seek(samples_.p50(), p50_index);
    samples_.seek(samples_.p95(), std::min(p95_index, n - 1));

    out.add("count").set_unsigned(n);
    out.add("dimension").set_text(name());
    out.add("p50_ms").set_real(samples_.p50().at->first);
    out.add("p95_ms").set_real(samples_.p95().at->first);
    return true;
  }

 private:
  std::mutex samples_mutex_;
  SampleRanks samples_;
};

}  // namespace

std::shared_ptr<Watcher> make_latency_watcher() { return std::make_shared<LatencyWatcher>(); }

}  // namespace morva
