#include "http/ws_frames.h"

#include <algorithm>
#include <cstdint>

namespace morva::server {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpContinuation = 0x0;

void append_header(std::string& out, bool fin, std::uint8_t opcode, std::size_t length) {
  out.push_back(static_cast<char>((fin ? kFin : 0) | opcode));
  int length_bytes = 0;
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    length_bytes = 2;
  } else {
    out.push_back(static_cast<char>(127));
    length_bytes = 8;
  }
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
  }
}

}  // namespace

std::string server_text_frames(std::string_view text) {
  std::string out;
  // A message of exactly the buffer's size still goes in one frame.
  if (text.size() <= kWsFragmentBytes) {
    out.reserve(text.size() + 4);
    append_header(out, true, kOpText, text.size());
    out.append(text);
    return out;
  }
  out.reserve(text.size() + 4 * (text.size() / kWsFragmentBytes + 1));
  std::uint8_t opcode = kOpText;
  while (!text.empty()) {
    const std::size_t n = std::min(text.size(), kWsFragmentBytes);
    append_header(out, n == text.size(), opcode, n);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
    opcode = kOpContinuation;
  }
  return out;
}

}  // namespace morva::server
