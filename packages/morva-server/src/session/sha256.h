// SHA-256, for naming the files of session ids too long for a readable name:
// a client that chooses ids must not be able to make two of them share a file.
#pragma once

#include <string>
#include <string_view>

namespace morva::server {

// Lower-case hex digest of the bytes of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace morva::server
