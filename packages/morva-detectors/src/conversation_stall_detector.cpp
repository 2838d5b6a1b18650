#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "signals.h"

namespace morva {
namespace {

class ConversationStallDetector final : public Detector {
 public:
  ConversationStallDetector(std::uint64_t stall_secs, WallClock clock)
      : stall_secs_(stall_secs), clock_(std::move(clock)) {}

  std::string_view name() const override { return "conversation_stall"; }
  std::string_view description() const override {
    return "Detects when multi-agent conversation has stopped";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    // The last one listed, not the greatest: the caller's order is the conversation's.
    std::optional<std::uint64_t> latest_ms;
    for (const Signal* signal : signals.with({signal_key::kMsgTimestampMs})) {
      if (auto value = signals::unsigned_integer(*signal, signal_key::kMsgTimestampMs)) latest_ms = value;
    }
    if (!latest_ms) return {};

    const std::uint64_t idle_secs = idle_seconds(*latest_ms);
    if (idle_secs < stall_secs_) return {};
    std::vector<Detection> found;
    found.push_back(signals::detection(
        agent_id, fmt::format("Conversation stalled for {}s", idle_secs),
        {"nudge", "change_speaker"},
        fmt::format("No messages for {}s", idle_secs), evidence::ConversationStall{idle_secs},
        signals::at_most_one(static_cast<double>(idle_secs) / static_cast<double>(stall_secs_)),
        // idle > 2 x stall, written so that a huge setting cannot overflow.
        idle_secs - stall_secs_ > stall_secs_ ? Severity::Error : Severity::Warning));
    return found;
  }

 private:
  std::uint64_t idle_seconds(std::uint64_t latest_ms) const {
    // Whole seconds of the clock: the fraction of the current second is dropped.
    const std::int64_t now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    if (now_secs < 0) return 0;  // a clock before the epoch
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto secs = static_cast<std::uint64_t>(now_secs);
    const std::uint64_t now_ms = secs > kMax / 1000 ? kMax : secs * 1000;
    if (latest_ms > now_ms) return 0;  // a message from the future
    return (now_ms - latest_ms) / 1000;
  }

  const std::uint64_t stall_secs_;
  const WallClock clock_;
};

}  // namespace

std::shared_ptr<Detector> make_conversation_stall_detector(std::uint64_t stall_secs,
                                                           WallClock clock) {
  return std::make_shared<ConversationStallDetector>(stall_secs, std::move(clock));
}

}  // namespace morva
