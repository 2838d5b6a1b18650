// The bounded lists of a session and how ingest appends to them. Every cap
// lives here with its reason, and every append goes through these helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/model/agent_event.h"
#include "session/session.h"

namespace morva::server {

// The events a session keeps in memory (and the hook names beside them).
inline constexpr std::size_t kKeptEvents = 1000;
// Watcher outputs kept for detection passes and health: single-event ingest
// stores outputs only; batch ingest also stores a signal map per event, so it
// keeps more.
inline constexpr std::size_t kKeptObservations = 200;
inline constexpr std::size_t kKeptBatchObservations = 500;
// Detection, strategy and intervention entries: the lists views and the
// credential scan walk on every pass.
inline constexpr std::size_t kKeptFindings = 100;
// Prompts kept for the token estimate and the prompt views.
inline constexpr std::size_t kKeptPrompts = 50;

// Appends `value`, then drops the oldest items until at most `cap` remain.
template <class List, class T>
void push_capped(List& list, T&& value, std::size_t cap) {
  list.push_back(std::forward<T>(value));
  if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

// Drops the oldest items until at most `cap` remain. With `released`, the
// dropped items are moved there, for a caller under the store's lock to free
// after it.
template <class List>
void trim_oldest(List& list, std::size_t cap, List* released = nullptr) {
  if (list.size() <= cap) return;
  const auto dropped_end = list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap);
  if (released) std::move(list.begin(), dropped_end, std::back_inserter(*released));
  list.erase(list.begin(), dropped_end);
}

// Sends `event` to the session's live streams. Copies it only when someone
// listens; a send nobody receives is dropped by the channel anyway.
void send_live(const Session& session, const AgentEvent& event);

// Appends the event (and its hook name, when given). Past kKeptEvents the
// oldest event goes, and with it the oldest hook name when there is one, so
// names stay aligned with the newest events whichever route stored them.
void store_event(Session& session, AgentEvent event, std::optional<std::string_view> hook_name);

// After a detection pass: each finding list drops its oldest entries until at
// most kKeptFindings remain (a pass may add many entries at once). With
// `released`, the dropped entries are moved there (see trim_oldest).
void trim_findings(Session& session, std::vector<Json>* released = nullptr);

}  // namespace morva::server
