// Writing a whole text to a file descriptor: the console lines and the session
// files both need every byte out, whatever short writes and signals happen.
#pragma once

#include <string_view>

namespace morva::server {

// Writes every byte of `text` to `fd`, going on after a short write or an
// interrupted call. False on any other error (errno tells which); some bytes
// may have been written by then.
bool write_all(int fd, std::string_view text);

}  // namespace morva::server
