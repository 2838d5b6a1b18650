// A client's WebSocket frame as the tests send it: masked with a zero key,
// which leaves the payload as it is, and each length in its shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::server::testing {

inline std::string ws_client_frame(int opcode, bool fin, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  out.append(4, '\0');  // the masking key
  out.append(payload);
  return out;
}

}  // namespace morva::server::testing
