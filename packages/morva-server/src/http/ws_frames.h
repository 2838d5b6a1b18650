// A text message in the frames the server's WebSocket stream writes for it,
// so the stream can put a message on the socket itself (one system call,
// no Beast operation) and the client still receives the very same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva::server {

// Beast splits a message longer than its write buffer (4,096 bytes unless
// set otherwise) into frames of that size; a server's frames are unmasked.
inline constexpr std::size_t kWsFragmentBytes = 4096;

// The frames of one text message: the first a text frame, any further ones
// continuation frames, FIN on the last; each length in its shortest form.
std::string server_text_frames(std::string_view text);

}  // namespace morva::server
