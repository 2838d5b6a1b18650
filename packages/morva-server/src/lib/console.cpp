/*
 * Writes text straight to standard output, looping over partial writes and retrying when
 * interrupted; any other error silently drops the rest.
 */
#include "morva/server/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace morva::server {

void write_console_text(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_console_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_console_text(line);
}

}  // namespace morva::server
