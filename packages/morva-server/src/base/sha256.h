// SHA-256 as lower-case hex, through OpenSSL's digest. It names the files of
// session ids too long for a readable name (a client that chooses ids must not
// be able to make two of them share a file) and hashes stored secrets.
#pragma once

#include <string>
#include <string_view>

namespace morva::server {

// Lower-case hex digest (64 characters) of the bytes of `data`. Throws
// std::runtime_error only when OpenSSL cannot run the digest at all.
std::string sha256_hex(std::string_view data);

}  // namespace morva::server
