#include "http/parse_reservation.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace morva::server {

namespace {

// A value's place in its array: 16 bytes in a buffer that holds at most
// twice its elements (a chunk at most 16 bytes over).
constexpr std::uint64_t kPlace = 2 * sizeof(Json);
// A value's room in the two stacks of values a tree makes: while the reader
// doubles an array's buffer (the old one beside the new), and while a tree
// is destroyed, which moves the children of each container onto a vector
// grown the same way, three places at most. One or the other, never both.
constexpr std::uint64_t kUnwind = 3 * sizeof(Json);
constexpr std::uint64_t kArrayHeap = heap_chunk(sizeof(Json::array_t));
constexpr std::uint64_t kObjectHeap = heap_chunk(sizeof(Json::object_t));
constexpr std::uint64_t kStringHeap = heap_chunk(sizeof(Json::string_t));
// A member is a node of its object's map holding its key and value: its
// value pays a place of it, its key the rest; a key is no value of its own.
constexpr std::uint64_t kMemberNode = heap_chunk(kTreeNodeLinks + sizeof(std::string) + sizeof(Json));
constexpr std::uint64_t kStringValue = kPlace + kUnwind + kStringHeap;
constexpr std::uint64_t kKey = kMemberNode - kPlace;
static_assert(kKey < kStringValue);

// The longest text a std::string holds without the heap (libstdc++).
constexpr std::uint64_t kShortString = 15;

// A string of `text` bytes between its quotes: the reader builds it in one
// allocation of that length (escapes only shrink it), which grows from the
// short form to at least twice its capacity.
constexpr std::uint64_t string_text_heap(std::uint64_t text) {
  return text <= kShortString ? 0 : heap_chunk(std::max(text, 2 * kShortString) + 1);
}

constexpr bool ends_token(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r':
    case '"': case ',': case ':': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// The closing quote of the string whose text starts at `start`, or `end`.
// Strings are most of a large body: found with memchr, a quote being escaped
// when an odd run of backslashes comes before it (each backslash is counted
// once, in the run before the quote that ends it).
const char* string_end(const char* start, const char* end) {
  const char* p = start;
  for (;;) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!quote) return end;
    std::size_t backslashes = 0;
    for (const char* b = quote; b != start && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return quote;
    p = quote + 1;
  }
}

}  // namespace

std::uint64_t parse_reservation(std::string_view text) {
  // The root has no place of its own: what it is charged pays for the one
  // string a refused text can have built and then taken for a key (["a":).
  std::uint64_t bytes = 0;
  std::size_t depth = 0;
  std::size_t deepest = 0;
  // Numbers the reader converts as text: one at a time, the longest.
  std::size_t longest_token = 0;
  // The last token was a string, which a colon makes a key: kept in its
  // member's node, not on the heap of its own.
  bool after_string = false;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    switch (*p) {
      case ' ': case '\t': case '\n': case '\r':
        ++p;
        continue;
      case '"': {
        const char* const start = ++p;
        p = string_end(start, end);
        bytes += kStringValue + string_text_heap(static_cast<std::uint64_t>(p - start));
        if (p != end) ++p;
        after_string = true;
        continue;
      }
      case ':':
        if (after_string) bytes = bytes - kStringValue + kKey;
        break;
      case '[':
        bytes += kPlace + kUnwind + kArrayHeap;
        deepest = std::max(deepest, ++depth);
        break;
      case '{':
        bytes += kPlace + kUnwind + kObjectHeap;
        deepest = std::max(deepest, ++depth);
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        break;
      default: {
        const char* const start = p;
        while (p != end && !ends_token(*p)) ++p;
        bytes += kPlace + kUnwind;
        longest_token = std::max(longest_token, static_cast<std::size_t>(p - start));
        after_string = false;
        continue;
      }
    }
    after_string = false;
    ++p;
  }
  bytes += reader_stack_bytes(deepest);
  if (longest_token > kShortString) bytes += heap_chunk(longest_token + 1);
  return std::min(bytes, largest_parse_reservation(text.size()));
}

}  // namespace morva::server
