// One iterative walk over a JSON value shared by the compact, pretty and debug
// writers. An explicit stack instead of recursion: a value built in memory
// (not through parse_json) can be nested arbitrarily deep, and writing it must
// not exhaust the thread's stack.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "morva/model/json.h"

namespace morva::json_walk {

// Style must provide:
//   void scalar(std::string&, const Json&)            any non-container or empty container
//   void open(std::string&, const Json&)              "[" or "{" of a non-empty container
//   void close(std::string&, const Json&, size_t depth)  depth of the container's contents
//   void before(std::string&, bool first, size_t depth)  before each element or member
//   void key(std::string&, const std::string&)        an object member's key and separator
template <class Style>
void walk(std::string& out, const Json& root, Style& style) {
  struct Frame {
    const Json* container;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  const Json* next = &root;
  for (;;) {
    if (next != nullptr) {
      const Json& value = *next;
      next = nullptr;
      if (value.is_structured() && !value.empty()) {
        style.open(out, value);
        stack.push_back(Frame{&value, value.cbegin(), true});
      } else {
        style.scalar(out, value);
      }
    }
    if (stack.empty()) return;
    Frame& frame = stack.back();
    if (frame.it == frame.container->cend()) {
      const Json* container = frame.container;
      stack.pop_back();
      style.close(out, *container, stack.size() + 1);
      continue;
    }
    style.before(out, frame.first, stack.size());
    frame.first = false;
    if (frame.container->is_object()) style.key(out, frame.it.key());
    next = &*frame.it;
    ++frame.it;
  }
}

}  // namespace morva::json_walk
