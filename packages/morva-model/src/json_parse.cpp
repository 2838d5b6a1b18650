#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/unicode.h"

namespace morva {

namespace {

// Bracket depth of the document, counted outside strings, stopping as soon as
// it passes the limit. Malformed text is left for the parser to refuse.
bool within_depth_limit(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}


// A reader of JSON text into `Json` that accepts exactly the documents
// nlohmann's parser accepts (strict mode, no comments; one difference: a NUL
// byte outside a string is an error, not the end of the text) and gives the same
// values, number kinds included, but reads straight from the text: nlohmann's
// lexer copies every byte twice into token buffers, which made parsing the
// largest part of an ingested event's cost (`bench/serve.sh`). The oracle test
// in tests/json_test.cpp holds the two together.
//
// Called on valid UTF-8 within the depth limit: bytes of strings are copied
// as they are. Iterative: the depth bound of the system's own files is larger
// than a stack would take.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> read() {
    // A byte order mark is skipped; a first byte 0xEF that starts none is an
    // error (so does nlohmann).
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
        return std::nullopt;
      }
      p_ += 3;
    }
    Json root;
    if (!read_document(root)) return std::nullopt;
    skip_whitespace();
    // A NUL byte is trailing text like any other: nlohmann stops reading at
    // one, which would take "{...}\0anything" for "{...}" and let a body or a
    // file pass for valid while holding more than was read.
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  bool read_document(Json& root) {
    // The containers being filled, innermost last.
    std::vector<Json*> open;
    Json* target = &root;
    for (;;) {
      // A value into *target.
      skip_whitespace();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        *target = c == '{' ? Json::object() : Json::array();
        skip_whitespace();
        const char close = c == '{' ? '}' : ']';
        if (p_ != end_ && *p_ == close) {
          ++p_;
        } else {
          open.push_back(target);
          target = c == '{' ? member_slot(*target) : element_slot(*target);
          if (!target) return false;
          continue;
        }
      } else if (!read_scalar(*target)) {
        return false;
      }
      // After a value: the next one of the innermost container, or its end.
      for (;;) {
        if (open.empty()) return true;
        Json& container = *open.back();
        skip_whitespace();
        if (p_ == end_) return false;
        const bool object = container.is_object();
        if (*p_ == ',') {
          ++p_;
          target = object ? member_slot(container) : element_slot(container);
          if (!target) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
      }
    }
  }

  // The slot of the next member: its key and the colon are read. A repeated
  // key's later value replaces the earlier one.
  Json* member_slot(Json& object) {
    skip_whitespace();
    if (p_ == end_ || *p_ != '"') return nullptr;
    std::string key;
    if (!read_string(key)) return nullptr;
    skip_whitespace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    return &object[std::move(key)];
  }

  static Json* element_slot(Json& array) {
    array.push_back(Json());
    return &array.back();
  }

  bool read_scalar(Json& out) {
    switch (*p_) {
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!read_literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!read_literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!read_literal("null")) return false;
        out = nullptr;
        return true;
      default:
        return read_number(out);
    }
  }

  bool read_literal(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() || std::string_view(p_, literal.size()) != literal) {
      return false;
    }
    p_ += literal.size();
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; the number ends at the
  // first byte that cannot continue it, which the caller then judges.
  bool read_number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    // Integers that fit their kind stay integers; the others become reals.
    if (integer) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(start, p_, value).ec == std::errc()) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(start, p_, value).ec == std::errc()) {
          out = value;
          return true;
        }
      }
    }
    // As nlohmann converts: strtod on the text with the locale's decimal
    // point, which rounds the same way and underflows to zero; a real beyond
    // the double range is refused.
    std::string digits(start, p_);
    const char* locale_point = std::localeconv()->decimal_point;
    const char point = locale_point ? *locale_point : '.';
    for (char& d : digits) {
      if (d == '.') d = point;
    }
    const double value = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int read_hex4() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The text of the string from `from` to its closing quote (or the end of
  // the document), escapes as they are written.
  std::size_t raw_length_from(const char* from) const {
    const char* q = from;
    while (q != end_ && *q != '"') {
      if (*q == '\\' && ++q == end_) break;
      ++q;
    }
    return static_cast<std::size_t>(q - from);
  }

  // From the opening quote; control characters must be escaped, and a
  // surrogate escape must be a high one followed by a low one.
  //
  // A string is built in one allocation of at most its text: an escape never
  // writes more bytes than it reads, so the text between the quotes is room
  // enough. Appended piece by piece instead, it would double its capacity,
  // keeping up to twice its text and three times while it grows, and the
  // server reserves what a text can take before parsing it, string by string.
  bool read_string(std::string& out) {
    ++p_;
    const char* const start = p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (run == start && p_ != end_ && *p_ == '\\') out.reserve(raw_length_from(start));
      out.append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      const char escape = *p_++;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const int first = read_hex4();
          if (first < 0) return false;
          std::uint32_t code = static_cast<std::uint32_t>(first);
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int second = read_hex4();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (!is_valid_utf8(text) || !within_depth_limit(text, max_depth)) return std::nullopt;
  return JsonReader(text).read();
}

}  // namespace morva
