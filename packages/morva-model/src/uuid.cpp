#include "morva/model/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace morva {

namespace {

void fill_secure_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source unavailable");
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Uuid Uuid::new_v4() {
  Uuid id;
  fill_secure_random(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::to_simple() const {
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0f];
  }
  return text;
}

std::string Uuid::to_string() const {
  std::string simple = to_simple();
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < simple.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += simple[i];
  }
  return text;
}

}  // namespace morva
