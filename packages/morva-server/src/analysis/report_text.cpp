/*
 * Appends a text cut to a byte limit on a UTF-8 boundary, the public forms differing only in the
 * marker after a cut, and estimates tokens as a quarter of a byte length.
 */
#include "analysis/report_text.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "morva/model/saturating.h"
#include "morva/model/unicode.h"

namespace morva::server {

namespace {

// The one cut: the marker is made from the kept prefix only when the text is
// longer than the limit.
template <typename Marker>
void append_cut(std::string& out, std::string_view text, std::size_t max_bytes, Marker marker) {
  // A text of exactly max_bytes goes whole, with no marker.
  if (text.size() <= max_bytes) {
    out += text;
    return;
  }
  const std::string_view kept = utf8_prefix_bytes(text, max_bytes);
  out += kept;
  marker(kept);
}

}  // namespace

void append_cut_with_ellipsis(std::string& out, std::string_view text, std::size_t max_bytes) {
  append_cut(out, text, max_bytes, [&](std::string_view) { out += "..."; });
}

void append_cut_counting_rest(std::string& out, std::string_view text, std::size_t max_bytes) {
  append_cut(out, text, max_bytes, [&](std::string_view kept) {
    // A 12-byte text kept to 8 bytes gives "... [4 more chars]".
    fmt::format_to(std::back_inserter(out), "... [{} more chars]", text.size() - kept.size());
  });
}

void append_cut_naming_total(std::string& out, std::string_view text, std::size_t max_bytes) {
  append_cut(out, text, max_bytes, [&](std::string_view) {
    fmt::format_to(std::back_inserter(out), "... [{} total chars]", text.size());
  });
}

std::uint64_t quarter_rounded_up(std::uint64_t length) {
  // 5 bytes give 1.25, which ceil rounds to 2.
  return saturating_cast<std::uint64_t>(std::ceil(static_cast<double>(length) * 0.25));
}

}  // namespace morva::server
