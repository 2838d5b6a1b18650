#include "session/live_events.h"

#include <utility>

namespace morva::server {

namespace {
// The text's string and the shared owner's block and count beside it, and
// the channel's and the account's records of the held event.
constexpr std::uint64_t kFrameOverhead = 192;
}  // namespace

std::uint64_t live_frame_bytes(const LiveFrame& frame) {
  return kFrameOverhead + (frame ? frame->capacity() : 0);
}

const std::shared_ptr<BroadcastAccount>& live_event_account() {
  static const auto account = std::make_shared<BroadcastAccount>(kLiveEventBudget);
  return account;
}

LiveEventSender::LiveEventSender(std::shared_ptr<BroadcastAccount> account)
    : tx_(broadcast_channel<LiveFrame>(kSessionEventCapacity, kSessionEventBytes, live_frame_bytes,
                                       std::move(account))
              .first) {}

LiveFrame live_frame(const AgentEvent& event) {
  std::string text = event.to_text();
  // The text grew by doubling: up to half of what it holds would be slack,
  // held as long as the event and counted against the channel's bound.
  text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

std::size_t LiveEventSender::send(const AgentEvent& event) const {
  if (tx_.receiver_count() == 0) return 0;
  return tx_.send(live_frame(event));
}

}  // namespace morva::server
