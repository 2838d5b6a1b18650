// How a finding quotes a text its client sent (a file reference, a task, a
// tool or agent name). A finding quotes it in its message, its explanation
// and its evidence, and the strategies and interventions that answer the
// finding quote the message again: a text of a request body's size would be
// copied many times over for every finding. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "morva/model/unicode.h"

namespace morva::finding_quote {

// PATH_MAX on Linux: a reference longer than this can never name a file, so
// nothing is lost by quoting only its first bytes. The same length shows
// every other name in full, far beyond what a reader of the finding needs to
// recognise it.
inline constexpr std::size_t kMaxQuotedBytes = 4096;

// What follows a quote that was cut: U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::string_view kCutMark = "\u2026";

// `text` whole when it holds at most kMaxQuotedBytes; otherwise its longest
// UTF-8 prefix of at most that many bytes followed by kCutMark. Whatever
// compares, counts or looks the text up reads it whole; only the quote is cut.
inline std::string quote(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::string quoted(utf8_prefix_bytes(text, kMaxQuotedBytes));
  quoted += kCutMark;
  return quoted;
}

}  // namespace morva::finding_quote
