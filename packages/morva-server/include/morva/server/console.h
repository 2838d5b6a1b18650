// The console lines of the server and of `serve`. Each line goes straight to
// file descriptor 1 in a single write, ended by one line feed, so it reaches
// the terminal at once, in order with the log lines (which take the same
// road), and never interleaves with a line written by another thread. The
// host interpreter's own output object is bypassed on purpose: its buffer
// could hold a line back until the process ends.
//
// Threads: any.
#pragma once

#include <string_view>

namespace morva::server {

// Writes `text` and a line feed as one write to standard output. A failed
// write (standard output closed, a full disk) is ignored: the console is not
// worth stopping the server for.
void write_console_line(std::string_view text);

// The same for a text that already holds its line ending(s).
void write_console_text(std::string_view text);

}  // namespace morva::server
