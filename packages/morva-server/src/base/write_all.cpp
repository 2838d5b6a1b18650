/*
 * Repeats write calls, dropping each written prefix, until the text is empty; EINTR retries and
 * any other error returns false.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace morva::server {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write leaves the rest for the next loop turn.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace morva::server
