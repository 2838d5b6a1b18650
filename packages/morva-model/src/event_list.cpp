/*
 * Reads a JSON array as a list of its string elements.
 */
#include "morva/model/event_list.h"

namespace morva {

std::vector<std::string> string_list_from_json(const Json& value) {
  std::vector<std::string> texts;
  // A non-array gives an empty list, and elements that are not strings are dropped without an
  // error.
  if (!value.is_array()) return texts;
  for (const Json& element : value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace morva
