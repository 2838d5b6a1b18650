/*
 * Sends log events through spdlog to a console sink that writes one timestamped line per event,
 * and escapes client-supplied text before it reaches a line. log_event and log_failure join a
 * message and its key=value fields through append_log_text, look up a logger by target, and log
 * the joined text at the mapped level. install_console_logger makes the console sink the default
 * logger, at most once per process. console_log_line builds each line the sink writes: a UTC
 * timestamp with microseconds, a space, the text and a newline.
 */
#include "morva/server/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "morva/harness/logger.h"
#include "morva/server/console.h"

namespace morva::server {
namespace {

// Put around the timestamp only, and only when colour is on, so the message text itself is never
// styled.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Formats each event itself rather than through a pattern: the line has no
// level and no target, and it must reach file descriptor 1 in one write.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

 private:
  // base_sink holds its mutex while this runs, so lines logged from different threads reach
  // write_console_text one at a time.
  void sink_it_(const spdlog::details::log_msg& event) override {
    write_console_text(console_log_line(event.time, std::string_view(event.payload.data(), event.payload.size()),
                                        colour_));
  }
  // Nothing is kept here between events: each line is handed on as soon as it is formatted.
  void flush_() override {}

  bool colour_;
};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warning:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
  }
  // Reached only by a value outside the three listed levels, which is then logged as info.
  return spdlog::level::info;
}

}  // namespace

bool install_console_logger() {
  static std::atomic<bool> installed{false};
  // Only the first call gets past this; a later call returns false even when the first one threw,
  // so a failed install is not retried.
  if (installed.exchange(true)) return false;
  try {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ConsoleSink>(console_colour_wanted()));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    return true;
  } catch (const std::exception&) {
    // The process keeps the logger it had; serving does not depend on logs.
    return false;
  }
}

namespace {

// Client texts reach the log (session ids, agent classes): a CR or LF would
// forge a line of its own and an ESC would drive the terminal. Control bytes
// and the C1 controls are written as escapes; everything else is unchanged.
void append_log_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xF]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
}

std::string join_fields(std::string_view message, std::span<const LogField> fields) {
  std::string text;
  append_log_text(text, message);
  for (const LogField& field : fields) {
    text.push_back(' ');
    append_log_text(text, field.key);
    text.push_back('=');
    append_log_text(text, field.value);
  }
  return text;
}

void log_fields(LogLevel level, std::string_view target, std::string_view message,
                std::span<const LogField> fields) {
  if (auto logger = logger_for(target)) {
    // The joined text goes in as an argument to "{}", so braces in client text are never read as
    // format fields. When logger_for finds no logger, the event is dropped.
    logger->log(to_spdlog(level), "{}", join_fields(message, fields));
  }
}
}  // namespace

// Gives callers the same escaped text a log line would carry, without logging it.
std::string message_with_fields(std::string_view message, std::initializer_list<LogField> fields) {
  return join_fields(message, {fields.begin(), fields.size()});
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  log_fields(level, target, message, {fields.begin(), fields.size()});
}

void log_failure(std::exception_ptr failure, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields) {
  // A null exception_ptr logs nothing at all.
  if (!failure) return;
  std::vector<LogField> all(fields);
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    what = error.what();
    all.push_back({"error", what});
  } catch (...) {
    // Not a std::exception: nothing more to say about it.
  }
  // An exception that is not a std::exception is still logged, with the given fields but no
  // "error" field.
  log_fields(LogLevel::Error, target, message, all);
}

bool console_colour_wanted() {
  const char* value = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set to a non-empty value.
  return value == nullptr || value[0] == '\0';
}

std::string console_log_line(std::chrono::system_clock::time_point time, std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // floor rather than truncation keeps the microseconds in 0 to 999999 for times before the epoch
  // too. Example: 1.5 s after the epoch gives the stamp 1970-01-01T00:00:01.500000Z.
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));

  std::string line;
  // The extra 48 bytes leave room for the stamp, both colour codes, the space and the newline.
  line.reserve(message.size() + 48);
  if (colour) line.append(kDim);
  line.append(stamp);
  if (colour) line.append(kReset);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace morva::server
