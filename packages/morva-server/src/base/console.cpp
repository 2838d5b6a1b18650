/*
 * Writes text to standard output through write_all, and writes a line as its text plus newline in
 * one buffer.
 */
#include "morva/server/console.h"

#include <unistd.h>

#include <string>

#include "base/write_all.h"

namespace morva::server {

void write_console_text(std::string_view text) { write_all(STDOUT_FILENO, text); }

void write_console_line(std::string_view text) {
  std::string line;
  // The newline goes into the same buffer, so a line reaches write_console_text as one call, not
  // two.
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_console_text(line);
}

}  // namespace morva::server
