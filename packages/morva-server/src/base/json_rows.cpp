#include "base/json_rows.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace morva::server {

namespace {

// The longest key laid out in a local buffer; every key of the answers is
// far shorter, a longer one is appended in parts.
constexpr std::size_t kShortKeyBytes = 60;

}  // namespace

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

void append_compact_array(std::string& out, const std::vector<Json>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_compact(out, items[i]);
  }
  out.push_back(']');
}

void JsonRow::real_or_null(const char* key, double value) { object_[key] = finite_or_null(value); }

void JsonRow::values(const char* key, const std::vector<Json>& values) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>() = values;
  object_[key] = std::move(array);
}

void JsonRow::json_text(const char* key, std::string_view text) {
  object_[key] = parse_json(text).value_or(Json(nullptr));
}

std::string& TextRow::scratch() {
  thread_local std::string buffer;
  return buffer;
}

void TextRow::name(const char* key) {
#ifndef NDEBUG
  assert(last_key_.empty() || last_key_ < std::string_view(key));
  last_key_ = key;
  assert(to_json_compact(Json(key)) == '"' + std::string(key) + '"');
#endif
  // Keys are literals of plain ASCII, so they are copied without the
  // escaping scan, which was a large share of writing many short rows
  // (`bench/session_list.sh`).
  // Laid out in a buffer and appended once: three appends per member were a
  // large share of writing many short rows too.
  const std::size_t length = std::strlen(key);
  if (length > kShortKeyBytes) {
    out_ += first_ ? "\"" : ",\"";
    out_ += key;
    out_ += "\":";
  } else {
    char text[kShortKeyBytes + 4];
    char* p = text;
    if (!first_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key, length);
    p += length;
    *p++ = '"';
    *p++ = ':';
    out_.append(text, p);
  }
  first_ = false;
}

void TextRow::number(const char* key, std::uint64_t value) {
  name(key);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void TextRow::flag(const char* key, bool value) {
  name(key);
  out_ += value ? "true" : "false";
}

void TextRow::null(const char* key) {
  name(key);
  out_ += "null";
}

void TextRow::real_or_null(const char* key, double value) {
  name(key);
  append_json_number(out_, value);  // writes null for a non-finite value
}

void TextRow::text(const char* key, std::string_view value) {
  name(key);
  append_json_string(out_, value);
}

void TextRow::texts(const char* key, const std::vector<std::string>& values) {
  name(key);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    append_json_string(out_, values[i]);
  }
  out_ += ']';
}

void TextRow::date_time(const char* key, Timestamp t) {
  name(key);
  // Digits, signs, ':', '.' and 'T' only: nothing to escape.
  out_ += '"';
  append_rfc3339(out_, t, OffsetStyle::PlusZero);
  out_ += '"';
}

void TextRow::value(const char* key, const Json& value) {
  name(key);
  append_json_compact(out_, value);
}

void TextRow::value(const char* key, const HealthScore& score) {
  name(key);
  score.write_json(out_);
}

void TextRow::values(const char* key, const std::vector<Json>& values) {
  name(key);
  append_compact_array(out_, values);
}

void TextRow::json_text(const char* key, std::string_view text) {
  name(key);
  out_ += text;
}

}  // namespace morva::server
