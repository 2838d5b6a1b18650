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

std::size_t LiveEventSender::send(const AgentEvent& event) const {
  if (tx_.receiver_count() == 0) return 0;
  return tx_.send(std::make_shared<const std::string>(event.to_text()));
}

}  // namespace morva::server
