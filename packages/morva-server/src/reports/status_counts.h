// How many sessions of the store hold each status.
//
// The store is a hash map whose entries form one linked list: a plain walk
// waits for each entry's link before it can load the next, one memory
// latency per session, and that chain is most of what the analytics overview
// costs. The count here walks the list as several independent chains at once
// (started at entries found through the bucket table), so the loads of
// different chains overlap (`bench/analytics.sh`). Counts need no order;
// every listing that emits rows walks the map in its own order.
#pragma once

#include <array>
#include <cstdint>

#include "morva/server/session/session.h"
#include "morva/server/session/store.h"

namespace morva::server {

struct StatusCounts {
  std::array<std::uint64_t, 6> by_status{};  // indexed by SessionStatus

  std::uint64_t operator[](SessionStatus status) const { return by_status[static_cast<std::size_t>(status)]; }
};

// Called with the store's read lock held.
StatusCounts count_statuses(const SessionMap& sessions);

}  // namespace morva::server
