// The one account of memory that clients following the server live hold:
// the live channels of every session, and every frame a stalled stream
// waits to hand its client (an event stream's events, a growing answer's
// frame). One bound for all of them, so that neither followers of many
// sessions nor readers that stop reading can multiply it.
//
// Threads: the account synchronises itself.
#pragma once

#include <cstdint>
#include <memory>

#include "base/channels/broadcast.h"

namespace morva::server {

// Past this, whatever entered the account longest ago goes first: an event
// sent longest ago, by whichever session, is dropped, and a stream stalled
// longest is ended. A client that follows many sessions without reading them
// cannot multiply a session's own bound, and a party that keeps up holds
// nothing old and is the last to lose (bench/memory_bound.sh, watched
// sessions and stalled subscribers; bench/answer_readers.sh, stalled readers).
inline constexpr std::uint64_t kLiveEventBudget = 128ull * 1024 * 1024;

// The process's one account of kLiveEventBudget.
const std::shared_ptr<BroadcastAccount>& live_event_account();

}  // namespace morva::server
