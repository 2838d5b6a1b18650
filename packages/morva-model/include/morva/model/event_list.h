// Small helpers over event lists and JSON lists used by the session store and
// the report routes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva {

// `Events` is any list of events, oldest first, read by position: `size()`
// and `operator[]` giving `const AgentEvent&` (a vector, a session's ring).

// The newest `limit` events as an array, newest first. An event that cannot be
// written is left out but still counts toward the limit.
template <class Events>
Json recent_events_to_json(const Events& events, std::size_t limit) {
  Json list = Json::array();
  const std::size_t count = events.size();
  for (std::size_t back = 1; back <= count && back <= limit; ++back) {
    // An unwritable event keeps its place in the count, so a session file
    // never reaches further back than `limit` events.
    Result<Json> value = static_cast<const AgentEvent&>(events[count - back]).to_json();
    if (value) list.push_back(std::move(value).value());
  }
  return list;
}

// Every event as an array, in list order: one entry per event, an empty object
// standing in for an event that cannot be written, so positions and counts
// match the list.
template <class Events>
Json events_to_json_list(const Events& events) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A failed write is not an error of the caller's: the entry is left empty
    // and the walk goes on.
    Result<Json> value = static_cast<const AgentEvent&>(events[i]).to_json();
    list.push_back(value ? std::move(value).value() : Json::object());
  }
  return list;
}

// The string elements of a JSON array, in order; anything else gives an empty list.
std::vector<std::string> string_list_from_json(const Json& value);

}  // namespace morva
