/*
 * Counts sent messages and the distinct sender names behind them. The sender set is guarded by a
 * mutex, and the message total is an atomic. Every event gets an answer, not only messages, and
 * each answer carries the running participant and message counts. Both counts only grow.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "morva/observers/observers.h"

namespace morva {
namespace {

class CommWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "comm"; }
  std::string_view dimension() const override { return "communication"; }

  // Only sent messages count; the receiving side of the same message would
  // count it twice.
  bool observe_into(const AgentEvent& event, Signal& out) override {
    if (const auto* sent = event.get_if<events::MessageSent>()) {
      {
        std::lock_guard lock(senders_mutex_);
        senders_.insert(sent->from);
      }
      ++total_messages_;
    }
    std::uint64_t participants = 0;
    {
      std::lock_guard lock(senders_mutex_);
      participants = senders_.size();
    }
    // The "dimension" member carries name(), "comm", not the value that dimension() returns.
    out.add("dimension").set_text(name());
    out.add("participants").set_unsigned(participants);
    out.add("total_messages").set_unsigned(total_messages_.load());
    return true;
  }

 private:
  std::atomic<std::uint64_t> total_messages_{0};
  std::mutex senders_mutex_;
  std::unordered_set<std::string> senders_;
};

}  // namespace

std::shared_ptr<Watcher> make_comm_watcher() { return std::make_shared<CommWatcher>(); }

}  // namespace morva
