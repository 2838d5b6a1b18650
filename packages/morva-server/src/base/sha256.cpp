/*
 * Hashes bytes with SHA-256 through OpenSSL's one-shot digest and writes the digest as lower-case
 * hex, two characters per byte.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace morva::server {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so the byte 0x3a becomes "3a".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace morva::server
