/*
 * Computes a byte bound on a JSON value's indented text, and trims an array to fit a byte budget.
 * pretty_size_bound recurses over the value: strings count their escaped length, integers their
 * exact digits, and reals a fixed longest width. keep_within adds each entry's bound plus its
 * comma and line start, from the chosen end, until the budget is passed.
 */
#include "session/file_budget.h"

#include <string>

#include "morva/model/unicode.h"

namespace morva::server {

namespace {

// The longest number text the writer gives a real ("-2.2250738585072014e-308").
constexpr std::uint64_t kLongestRealText = 24;
constexpr std::uint64_t kIndentWidth = 2;

std::uint64_t escaped_size(const std::string& text) {
  // A stray byte is written as U+FFFD (3 bytes); the parser lets none in, so
  // only hand-built values pay the check below.
  const bool valid = is_valid_utf8(text);
  std::uint64_t size = 2;  // the quotes
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // A multibyte character's bytes are copied as they are; in text that fails the UTF-8 check,
      // each such byte counts 3.
      size += valid ? 1 : 3;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;  // \u00xx
    } else {
      size += 1;
    }
  }
  return size;
}

// A newline plus two spaces per level: depth 2 gives 5 bytes.
std::uint64_t line_start(std::size_t depth) { return 1 + kIndentWidth * depth; }

}  // namespace

std::uint64_t pretty_size_bound(const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>()).size();
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>()).size();
    case Json::value_t::number_float:
      return kLongestRealText;
    case Json::value_t::string:
      return escaped_size(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      return 2 + 4 * value.get_binary().size();  // "255," per byte
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  if (value.empty()) return 2;
  // Opening, closing line, and one comma fewer than entries.
  std::uint64_t size = 1 + line_start(depth) + 1 - 1;
  for (auto it = value.begin(); it != value.end(); ++it) {
    size += 1 + line_start(depth + 1);  // comma, line
    // The escaped key, with its quotes, plus ": ".
    if (value.is_object()) size += escaped_size(it.key()) + 2;
    size += pretty_size_bound(it.value(), depth + 1);
  }
  return size;
}

void keep_within(Json& list, std::uint64_t budget, std::size_t depth, bool from_front) {
  if (!list.is_array()) return;
  const std::size_t count = list.size();
  std::uint64_t used = 0;
  std::size_t kept = 0;
  for (; kept < count; ++kept) {
    const Json& entry = list[from_front ? kept : count - 1 - kept];
    used += 1 + line_start(depth) + pretty_size_bound(entry, depth);
    // The entry that passes the budget is not kept, so a budget of 0 keeps none.
    if (used > budget) break;
  }
  if (kept == count) return;
  if (from_front) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  } else {
    // From the back, the oldest count - kept entries go and the newest stay.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count - kept));
  }
}

}  // namespace morva::server
