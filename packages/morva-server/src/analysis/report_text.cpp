#include "analysis/report_text.h"

#include <cmath>

#include <fmt/format.h>

#include "morva/model/saturating.h"
#include "morva/model/unicode.h"

namespace morva::server {

namespace {

// The one cut: the marker is made from the kept prefix only when the text is
// longer than the limit.
template <typename Marker>
std::string cut_with(std::string_view text, std::size_t max_bytes, Marker marker) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view kept = utf8_prefix_bytes(text, max_bytes);
  std::string out(kept);
  out += marker(kept);
  return out;
}

}  // namespace

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  return cut_with(text, max_bytes, [](std::string_view) { return std::string("..."); });
}

std::string cut_counting_rest(std::string_view text, std::size_t max_bytes) {
  return cut_with(text, max_bytes, [&](std::string_view kept) {
    return fmt::format("... [{} more chars]", text.size() - kept.size());
  });
}

std::string cut_naming_total(std::string_view text, std::size_t max_bytes) {
  return cut_with(text, max_bytes, [&](std::string_view) {
    return fmt::format("... [{} total chars]", text.size());
  });
}

std::uint64_t quarter_rounded_up(std::uint64_t length) {
  return saturating_cast<std::uint64_t>(std::ceil(static_cast<double>(length) * 0.25));
}

}  // namespace morva::server
