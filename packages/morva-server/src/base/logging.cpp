#include "morva/server/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "morva/harness/logger.h"
#include "morva/model/unicode.h"
#include "morva/server/console.h"

namespace morva::server {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Formats each event itself rather than through a pattern: the line has no
// level and no target, and it must reach file descriptor 1 in one write.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

 private:
  void sink_it_(const spdlog::details::log_msg& event) override {
    write_console_text(console_log_line(event.time, std::string_view(event.payload.data(), event.payload.size()),
                                        colour_));
  }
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
  return spdlog::level::info;
}

}  // namespace

bool install_console_logger() {
  static std::atomic<bool> installed{false};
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

// Client texts reach the log in fields on every post (session ids, agent
// classes, file names made from ids): a value longer than this is cut, so a
// client that sends a 2 MB id gets a line of a few hundred bytes, not 2 MB.
// Wide enough for the server's own paths and error texts.
constexpr std::size_t kLogFieldMaxBytes = 200;

// Characters that are neither C0 nor C1 controls but still change how a
// viewer lays the line out: the line and paragraph separators break it, and
// the bidi controls reorder it (after a right-to-left override the rest of
// the line reads reversed).
bool is_layout_control(char32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

struct Sequence {
  char32_t code = 0;
  std::size_t length = 0;  // 0: not a well-formed two- or three-byte sequence
};

// Only two- and three-byte sequences can hold a character that is escaped;
// everything else is copied byte by byte.
Sequence sequence_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  auto continuation = [&](std::size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
  const unsigned char lead = byte(i);
  if ((lead & 0xE0) == 0xC0 && continuation(i + 1)) {
    return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F)), 2};
  }
  if ((lead & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F)), 3};
  }
  return {};
}

// A CR or LF in a client text would forge a line of its own and an ESC would
// drive the terminal. Control bytes, the C1 controls and the layout controls
// are written as escapes; everything else is unchanged.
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
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (const Sequence seq = sequence_at(text, i);
               seq.length != 0 && ((seq.code >= 0x80 && seq.code <= 0x9F) || is_layout_control(seq.code))) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(seq.code >> shift) & 0xF]);
      i += seq.length - 1;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
}

// The value cut at the bound on a character boundary, then escaped; a cut
// value ends with a marker that names its whole length in bytes.
void append_field_value(std::string& out, std::string_view value) {
  if (value.size() <= kLogFieldMaxBytes) {
    append_log_text(out, value);
    return;
  }
  append_log_text(out, utf8_prefix_bytes(value, kLogFieldMaxBytes));
  out += fmt::format("\u2026({} bytes)", value.size());
}

std::string join_fields(std::string_view message, std::span<const LogField> fields) {
  std::string text;
  append_log_text(text, message);
  for (const LogField& field : fields) {
    text.push_back(' ');
    append_log_text(text, field.key);
    text.push_back('=');
    append_field_value(text, field.value);
  }
  return text;
}

void log_fields(LogLevel level, std::string_view target, std::string_view message,
                std::span<const LogField> fields) {
  if (auto logger = logger_for(target)) {
    logger->log(to_spdlog(level), "{}", join_fields(message, fields));
  }
}
}  // namespace

std::string message_with_fields(std::string_view message, std::initializer_list<LogField> fields) {
  return join_fields(message, {fields.begin(), fields.size()});
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  log_fields(level, target, message, {fields.begin(), fields.size()});
}

void log_failure(std::exception_ptr failure, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields) {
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
  log_fields(LogLevel::Error, target, message, all);
}

bool console_colour_wanted() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0';
}

std::string console_log_line(std::chrono::system_clock::time_point time, std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));

  std::string line;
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
