#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "morva/model/signal_keys.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// The path of a file read, or nullptr when the event is no read. Only the two
// spellings agents use for their read tool count.
const std::string* read_path(const AgentEvent& event) {
  const auto* start = event.get_if<events::ToolCallStart>();
  if (start == nullptr || (start->tool != "read" && start->tool != "Read")) return nullptr;
  if (!start->args.is_object()) return nullptr;
  const auto found = start->args.find("file_path");
  if (found == start->args.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

class ContextQualityWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "context_quality"; }
  std::string_view dimension() const override { return "context_quality"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (const std::string* path = read_path(event)) {
      ++reads_;
      std::lock_guard lock(read_paths_mutex_);
      if (read_paths_.insert(*path).second) {
        unique_files_.store(read_paths_.size());
      } else {
        ++redundant_reads_;
      }
    }
    const std::uint64_t reads = reads_.load();
    const double redundancy =
        reads == 0 ? 0.0 : static_cast<double>(redundant_reads_.load()) / static_cast<double>(reads);
    // The set's size, kept beside it: most events are no reads, and a pass
    // asks every event, so the lock is taken only to add a path.
    const std::uint64_t unique_files = unique_files_.load();
    // The redundancy ratio is what the pressure keys report too; the
    // stale-context detector reads "context_pressure".
    out.add(signal_key::kContextPressure).set_real(redundancy);
    out.add("context_ratio").set_real(redundancy);
    out.add("dimension").set_text(name());
    out.add("redundancy_ratio").set_real(redundancy);
    out.add("unique_files").set_unsigned(unique_files);
    return true;
  }

 private:
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> redundant_reads_{0};
  std::mutex read_paths_mutex_;
  std::unordered_set<std::string> read_paths_;
  std::atomic<std::uint64_t> unique_files_{0};
};

}  // namespace

std::shared_ptr<Watcher> make_context_quality_watcher() {
  return std::make_shared<ContextQualityWatcher>();
}

}  // namespace morva
