#include "morva/model/event_list.h"

namespace morva {

Json recent_events_to_json(const std::vector<AgentEvent>& events, std::size_t limit) {
  Json list = Json::array();
  std::size_t taken = 0;
  for (auto it = events.rbegin(); it != events.rend() && taken < limit; ++it, ++taken) {
    // An unwritable event keeps its place in the count, so a session file
    // never reaches further back than `limit` events.
    Result<Json> value = it->to_json();
    if (value) list.push_back(std::move(value).value());
  }
  return list;
}

Json events_to_json_list(const std::vector<AgentEvent>& events) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(events.size());
  for (const AgentEvent& event : events) {
    // A failed write is not an error of the caller's: the entry is left empty
    // and the walk goes on.
    Result<Json> value = event.to_json();
    list.push_back(value ? std::move(value).value() : Json::object());
  }
  return list;
}

std::vector<std::string> string_list_from_json(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& element : value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace morva
