// The events a session keeps in memory, oldest first, each with the name of
// the hook that reported it when the route that stored it knew the name.
//
// Name and event are one entry, so they are kept, dropped and read together;
// nothing pairs two lists by position. Indexing and iteration give the events;
// `hook_name` gives an entry's name. Dropping the oldest entry moves no other
// (see base/ring_deque.h): a full session stores its next event as cheaply as
// an empty one (`bench/ingest.sh`). No lock: guarded like its session.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/ring_deque.h"
#include "morva/model/agent_event.h"

namespace morva::server {

struct KeptEvent {
  AgentEvent event;
  std::optional<std::string> hook_name;
};

class KeptEvents {
 public:
  using iterator = PositionIterator<KeptEvents, AgentEvent&>;
  using const_iterator = PositionIterator<const KeptEvents, const AgentEvent&>;

  KeptEvents() = default;
  // Events without names, oldest first.
  KeptEvents(std::initializer_list<AgentEvent> events);

  void push_back(AgentEvent event, std::optional<std::string> hook_name = std::nullopt);
  // Drops the oldest entry, name and all.
  void pop_front();
  void pop_back();
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  AgentEvent& operator[](std::size_t position) { return entries_[position].event; }
  const AgentEvent& operator[](std::size_t position) const { return entries_[position].event; }
  AgentEvent& front() { return entries_.front().event; }
  const AgentEvent& front() const { return entries_.front().event; }
  AgentEvent& back() { return entries_.back().event; }
  const AgentEvent& back() const { return entries_.back().event; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The name stored with the event at `position`; nullopt when its route
  // knew none.
  const std::optional<std::string>& hook_name(std::size_t position) const { return entries_[position].hook_name; }
  // Every kept event carries its name (true for none kept). The views and the
  // session file use stored names only then: a mix would show some events by
  // the hook's word and others by a name derived from the event.
  bool every_event_named() const { return named_ == entries_.size(); }

 private:
  RingDeque<KeptEvent> entries_;
  // Entries with a name, kept in step with every change so the check above
  // reads no entry.
  std::size_t named_ = 0;
};

}  // namespace morva::server
