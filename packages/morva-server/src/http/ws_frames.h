// WebSocket frames outside Beast: a text message in the frames the server's
// stream writes for it, so the stream can put a message on the socket itself
// (one system call, no Beast operation) and the client still receives the
// very same bytes; and the frames a client sends, followed as they arrive, so
// a time limit can run from the first byte of a message whatever read
// carried it (Beast says nothing of a message until it has read it whole).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/outgoing_bytes.h"

namespace morva::server {

// Beast splits a message longer than its write buffer (4,096 bytes unless
// set otherwise) into frames of that size; a server's frames are unmasked.
inline constexpr std::size_t kWsFragmentBytes = 4096;

// The frames of one text message: the first a text frame, any further ones
// continuation frames, FIN on the last; each length in its shortest form.
std::string server_text_frames(std::string_view text);
// The same frames, their headers made here and their payload the shared
// text itself when it is large (OutgoingBytes).
OutgoingBytes server_text_frames(const SharedText& text);

// Follows a client's frames byte by byte: whether something is unfinished
// after the bytes so far (part of a frame, or a message whose last frame has
// not come; control frames between its frames do not end it), and which
// unfinished thing that is. Reads headers only: their sizes and flags are
// followed as sent, whatever Beast makes of them.
class WsMessageWatch {
 public:
  void feed(std::string_view bytes);

  bool unfinished() const { return header_got_ > 0 || payload_left_ > 0 || in_message_; }
  // Counts what has begun: a message, or a control frame between messages.
  // Changes when what is unfinished now began after the last look.
  std::uint64_t begun() const { return begun_; }

 private:
  // The header's size once its first two bytes are known; 0 before.
  std::size_t header_size() const;
  void end_frame();

  std::array<unsigned char, 14> header_{};
  std::size_t header_got_ = 0;     // header bytes of the current frame so far
  std::uint64_t payload_left_ = 0; // payload bytes still to come, once the header is whole
  bool in_message_ = false;        // a data frame without FIN has ended
  std::uint64_t begun_ = 0;
};

}  // namespace morva::server
