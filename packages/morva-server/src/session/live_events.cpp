#include "session/live_events.h"

#include <utility>
#include <vector>

namespace morva::server {

namespace {
// The text's string and the shared owner's block and count beside it, and
// the channel's and the account's records of the held event.
constexpr std::uint64_t kFrameOverhead = 192;
}  // namespace

std::uint64_t live_frame_bytes(const LiveFrame& frame) {
  return kFrameOverhead + (frame ? frame->capacity() : 0);
}

BroadcastAccount::Stall hold_stalled_frames(const BroadcastReceiver<LiveFrame>& receiver,
                                            std::span<const LiveFrame> frames, std::uint64_t copied,
                                            std::function<void()> end,
                                            std::shared_ptr<const TakeProgress> progress) {
  if (!receiver.account()) return {};
  std::vector<BroadcastAccount::Piece> pieces;
  pieces.reserve(frames.size() + 1);
  for (const LiveFrame& frame : frames) {
    if (frame) pieces.push_back({frame.get(), live_frame_bytes(frame)});
  }
  if (copied > 0) pieces.push_back({nullptr, copied});
  return BroadcastAccount::stall(receiver.account(), pieces, std::move(end), std::move(progress));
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
