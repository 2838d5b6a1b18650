// The process-wide console logger that `serve` installs, and the one helper
// through which the server writes its log events.
//
// A log line shows the event's time stamp (UTC, microseconds), its message
// and its fields as ` key=value`, but neither its level nor its target; it
// goes to standard output as one write, like the console lines. Events below
// info are dropped. Colours (ANSI escapes) are on unless NO_COLOR is set to a
// non-empty value, whether or not standard output is a terminal.
//
// Threads: every function may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morva::server {

// The target of the server's own start-up events.
inline constexpr std::string_view kServerLogTarget = "morva_server";

enum class LogLevel { Info, Warning, Error };

struct LogField {
  std::string_view key;
  std::string_view value;  // written without quotes, cut and escaped as message_with_fields says
};

// Installs the console logger as the process's default logger. Only the first
// call of the process installs it; every later call fails, returns false and
// leaves the installed logger as it is.
bool install_console_logger();

// Logs `message` and its fields under `target`, through the logger
// `logger_for(target)` finds (morva/harness/logger.h). Before the console
// logger is installed, events reach whatever default logger the process has.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// Logs a task's or handler's failure at error level: `message` and its fields,
// then `error=<what()>` when the failure is a std::exception. Nothing for a
// null pointer. For completion handlers (`std::exception_ptr`) and for
// `catch (...)` blocks (`std::current_exception()`).
void log_failure(std::exception_ptr failure, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields = {});

// The message followed by ` key=value` for each field, in order, unquoted.
// A value longer than 200 bytes is cut to its longest prefix of at most 200
// bytes that ends on a character boundary, followed by "…(N bytes)" with N
// the whole value's length. In the message and the fields, bytes below 0x20
// and 0x7F are written as \n, \r, \t or \xNN, and the C1 controls
// U+0080..U+009F, U+2028, U+2029 and the bidi controls (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) as \u0085, \u202e..: client texts
// in fields can neither flood the log, start a forged line, drive the
// terminal nor make the line read in another order.
std::string message_with_fields(std::string_view message, std::initializer_list<LogField> fields);

// True unless NO_COLOR holds a non-empty value.
bool console_colour_wanted();

// One console log line: the time stamp as RFC 3339 in UTC with six fraction
// digits and a "Z" (dimmed when `colour`), a space, the message, a line feed.
std::string console_log_line(std::chrono::system_clock::time_point time, std::string_view message,
                             bool colour);

}  // namespace morva::server
