/*
 * Bounds compact JSON text by recursion: strings and keys at six bytes per byte plus quotes,
 * containers as brackets plus their parts and separators.
 */
#include "base/json_text_bound.h"

namespace morva::server {

std::size_t compact_bound(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return quoted_bound(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::size_t bytes = 2;
      // Each element adds a comma byte, and the last one is spare; an empty array gives 2.
      for (const Json& item : value) bytes += compact_bound(item) + 1;
      return bytes;
    }
    case Json::value_t::object: {
      std::size_t bytes = 2;
      for (auto it = value.begin(); it != value.end(); ++it) {
        bytes += quoted_bound(it.key()) + 1 + compact_bound(it.value()) + 1;
      }
      return bytes;
    }
    case Json::value_t::binary:
      return 2 + 4 * value.get_binary().size();
    default:
      return kNumberTextBytes;  // a number, a flag or null
  }
}

}  // namespace morva::server
