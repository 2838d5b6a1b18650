// What parsing a JSON text can take of the heap at its peak, read off the
// text in one pass before anything is built: the room a parse reserves in the
// parse budget (parse_budget.h).
//
// The tree costs by its structure, not its length: an array of empty arrays
// takes up to 37 times its text, a string about its length. So the text's
// tokens are counted, each at the most the reader (parse_json) allocates for
// it, and a 1.9 MB prompt reserves about 1.9 MB where an array of empty
// objects of the same length reserves 48 times as much. Measured shape by
// shape against the reader in tests/parse_budget_test.cpp.
//
// Pure; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/heap_chunk.h"
#include "morva/model/json.h"

namespace morva::server {

// What any text can take per byte, at most: an array of empty objects
// inside another, "[[{},{},...]]", holds a 64-byte map and a 32-byte place
// for each 3 bytes, and while it is destroyed 48 bytes more of each on the
// stack that takes its children: 48 a byte. Caps the count of a text the
// reader refuses partway: its tokens past the fault are never built.
inline constexpr std::uint64_t kParsedTreeBytesPerTextByte = 48;

// The reader's stack of open containers at `depth`: a pointer each, in a
// buffer that doubles, the old one beside the new while it grows.
constexpr std::uint64_t reader_stack_bytes(std::size_t depth) {
  if (depth == 0) return 0;
  const std::uint64_t capacity = std::bit_ceil(depth);
  return heap_chunk(capacity * sizeof(void*)) + (capacity > 1 ? heap_chunk(capacity / 2 * sizeof(void*)) : 0);
}

// The largest reservation of a text of `text_bytes`, whatever its shape.
constexpr std::uint64_t largest_parse_reservation(std::size_t text_bytes) {
  return kParsedTreeBytesPerTextByte * text_bytes + reader_stack_bytes(kMaxJsonDepth);
}

// The most heap a parse of `text` holds at one moment: never less than the
// reader takes, whether it accepts the text or refuses it partway.
std::uint64_t parse_reservation(std::string_view text);

}  // namespace morva::server
