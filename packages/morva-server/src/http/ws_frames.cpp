/*
 * Builds the unmasked frames the server sends for a text message, and follows a client's frame
 * headers as their bytes arrive. A shared loop cuts the text into pieces of at most
 * kWsFragmentBytes and hands out each piece's header and then its payload, in order. The string
 * overload appends both to one buffer. The OutgoingBytes overload copies each header and, for
 * texts of at least kSharedTextMin bytes, shares the payload from the text itself. WsMessageWatch
 * keeps its partial header, the payload bytes still due and whether a data frame without FIN has
 * ended, across feed calls.
 */
#include "http/ws_frames.h"

#include <algorithm>
#include <cstdint>

namespace morva::server {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpContinuation = 0x0;

// The length takes its shortest form: below 126 it sits in the second byte; up to 65535 it is 126
// followed by two big-endian bytes; past that it is 127 followed by eight. For example, 300 gives
// 126, 0x01, 0x2C.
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
  // With no extra length bytes the shift starts at -8, so the loop writes nothing.
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
  }
}

// Calls `header` with each frame's header and `fragment` with its payload, in order.
template <class Header, class Fragment>
void for_each_text_frame(std::string_view text, Header header, Fragment fragment) {
  std::string head;
  // A message of exactly the buffer's size still goes in one frame.
  std::uint8_t opcode = kOpText;
  // A do-while, so empty text still gives one frame, 0x81 0x00.
  do {
    const std::size_t n = std::min(text.size(), kWsFragmentBytes);
    head.clear();
    append_header(head, n == text.size(), opcode, n);
    header(std::string_view(head));
    fragment(text.substr(0, n));
    text.remove_prefix(n);
    opcode = kOpContinuation;
  } while (!text.empty());
}

}  // namespace

std::string server_text_frames(std::string_view text) {
  std::string out;
  // Fragments are at most 4096 bytes, so each header is at most 4 bytes; the reserve allows one
  // more frame than the full fragments.
  out.reserve(text.size() + 4 * (text.size() / kWsFragmentBytes + 1));
  const auto append = [&out](std::string_view bytes) { out.append(bytes); };
  for_each_text_frame(text, append, append);
  return out;
}

OutgoingBytes server_text_frames(const SharedText& text) {
  OutgoingBytes out;
  const std::string_view whole = text ? std::string_view(*text) : std::string_view();
  const bool shared = whole.size() >= kSharedTextMin;
  for_each_text_frame(
      whole, [&out](std::string_view header) { out.copy(header); },
      [&](std::string_view fragment) {
        if (shared) {
          out.share(text, fragment);
        } else {
          out.copy(fragment);
        }
      });
  return out;
}

void WsMessageWatch::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // Counted only when nothing is unfinished before this byte, so each frame between messages,
    // and each message's first byte, raises the count once.
    if (!unfinished()) ++begun_;
    if (payload_left_ > 0) {
      const std::uint64_t taken = std::min<std::uint64_t>(payload_left_, bytes.size());
      payload_left_ -= taken;
      bytes.remove_prefix(static_cast<std::size_t>(taken));
      if (payload_left_ == 0) end_frame();
      continue;
    }
    // Fourteen bytes hold the largest header: 2, plus 8 length bytes, plus a 4-byte mask.
    header_[header_got_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    // header_size is 0 until two bytes are in, so the first test keeps the second from passing too
    // early.
    if (header_got_ < 2 || header_got_ < header_size()) continue;
    const std::size_t length_bytes = header_size() - 2 - ((header_[1] & 0x80) ? 4 : 0);
    std::uint64_t length = header_[1] & 0x7F;
    if (length_bytes > 0) {
      length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) length = length << 8 | header_[2 + i];
    }
    payload_left_ = length;
    // A frame with no payload ends at its header.
    if (payload_left_ == 0) end_frame();
  }
}

std::size_t WsMessageWatch::header_size() const {
  if (header_got_ < 2) return 0;
  const unsigned length = header_[1] & 0x7F;
  const std::size_t length_bytes = length == 126 ? 2 : length == 127 ? 8 : 0;
  const std::size_t mask_bytes = (header_[1] & 0x80) ? 4 : 0;
  return 2 + length_bytes + mask_bytes;
}

void WsMessageWatch::end_frame() {
  // Opcodes with bit 0x08 set are control frames (close, ping, pong).
  const bool control = (header_[0] & 0x08) != 0;
  // A control frame leaves the message around it as it was.
  if (!control) in_message_ = (header_[0] & kFin) == 0;
  header_got_ = 0;
}

}  // namespace morva::server
