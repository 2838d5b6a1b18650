// A session's live events as its streams send them: each event's compact
// JSON text, written once when it is published and shared by every
// subscriber (Server-Sent Events and WebSocket alike), never a parsed copy
// per subscriber.
//
// Threads: the sending side is used through shared access to its session;
// the channel synchronises itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "morva/model/agent_event.h"
#include "base/channels/broadcast.h"
#include "base/channels/live_account.h"

namespace morva::server {

// One event's text ("" for an event that cannot be written).
using LiveFrame = std::shared_ptr<const std::string>;

// Live events of one session: a subscriber that falls further behind than
// this loses the oldest events (and is told how many).
inline constexpr std::size_t kSessionEventCapacity = 256;
// ... and than this much of their text (live_frame_bytes), past which the
// oldest go the same way; the newest is always held. 256 events of a large
// tool output each (some 120 KiB of text) still fit.
inline constexpr std::uint64_t kSessionEventBytes = 32ull * 1024 * 1024;
// ... and the live account's (base/channels/live_account.h) with every other
// session's channel and every stalled stream.

// The event as every live stream sends it, made once for all of them.
LiveFrame live_frame(const AgentEvent& event);
// What one held event costs against kSessionEventBytes and kLiveEventBudget:
// its text and the fixed parts around it.
std::uint64_t live_frame_bytes(const LiveFrame& frame);

// A writer of live frames (a Server-Sent Events or WebSocket stream) that
// took `frames` from its receiver and waits for its client to take them:
// they count against the receiver's account until the hold is destroyed,
// and when the account is short and this stream's client (its `progress`)
// is first to give way, `end` is called (once, from any thread) to
// end it: the stalled party pays, never one that keeps taking (broadcast.h).
// `copied` is what the writer copied of them beside. An empty hold for a
// receiver without an account.
BroadcastAccount::Stall hold_stalled_frames(const BroadcastReceiver<LiveFrame>& receiver,
                                            std::span<const LiveFrame> frames, std::uint64_t copied,
                                            std::function<void()> end,
                                            std::shared_ptr<const TakeProgress> progress = nullptr);

// The sending side a session keeps.
class LiveEventSender {
 public:
  // A new channel on `account` that nobody follows yet.
  explicit LiveEventSender(std::shared_ptr<BroadcastAccount> account = live_event_account());

  // Hands the event to every current subscriber and returns how many there
  // are; the text is written only when there is one. Never waits.
  std::size_t send(const AgentEvent& event) const;
  // A subscriber that sees only events sent from now on.
  BroadcastReceiver<LiveFrame> subscribe() const { return tx_.subscribe(); }
  std::size_t receiver_count() const { return tx_.receiver_count(); }
  // What the events held for subscribers cost together.
  std::uint64_t held_bytes() const { return tx_.held_bytes(); }

 private:
  BroadcastSender<LiveFrame> tx_;
};

}  // namespace morva::server
