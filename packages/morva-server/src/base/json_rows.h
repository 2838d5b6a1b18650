// The two forms an answer is built in, from one description of its members.
// Each answer's members are written once, by a function over a row type:
// `JsonRow` fills a Json object (the value form, which tests and a few small
// callers read), `TextRow` writes the compact text straight away (what goes
// on the wire). The report's long lists hold a million values and the ingest
// answers are written once per event, so neither may build a Json node per
// value; `bench/analysis.sh`, `bench/ingest.sh`.
//
// A Json object writes its members in ascending byte order of their keys, and
// `TextRow` writes them in the order they come. So every member function adds
// a row's members in that order, and both forms then give the same bytes.
// Neither type locks: a row belongs to the thread writing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/model/health_score.h"
#include "morva/model/json.h"
#include "morva/model/timestamp.h"

namespace morva::server {

// A number as the answers write it: non-finite values become null.
Json finite_or_null(double value);

// Appends `items` as one compact JSON array.
void append_compact_array(std::string& out, const std::vector<Json>& items);

class JsonRow {
 public:
  explicit JsonRow(Json& object) : object_(object) {}

  void number(const char* key, std::uint64_t value) { object_[key] = value; }
  void flag(const char* key, bool value) { object_[key] = value; }
  void null(const char* key) { object_[key] = nullptr; }
  // Non-finite numbers as null.
  void real_or_null(const char* key, double value);
  void text(const char* key, std::string_view value) { object_[key] = std::string(value); }
  void texts(const char* key, const std::vector<std::string>& values) { object_[key] = values; }
  // A text made by `fill(std::string&)`, which appends it.
  template <class Fill>
  void text_with(const char* key, Fill&& fill) {
    std::string value;
    fill(value);
    object_[key] = std::move(value);
  }
  // "+00:00" at the end, as every date-time of the report.
  void date_time(const char* key, Timestamp t) { object_[key] = date_time_text(t); }
  void value(const char* key, const Json& value) { object_[key] = value; }
  void value(const char* key, const HealthScore& score) { object_[key] = score.to_json(); }
  // An array of the given values.
  void values(const char* key, const std::vector<Json>& values);
  // A value the system has already written as compact text, read back; a
  // text that is not JSON stands as null.
  void json_text(const char* key, std::string_view text);
  // An object filled by `fill(row)`.
  template <class Fill>
  void object(const char* key, Fill&& fill) {
    Json object = Json::object();
    JsonRow row(object);
    fill(row);
    object_[key] = std::move(object);
  }
  // An array of objects, one per item of `items`, each filled by `fill(row, item)`.
  template <class Items, class Fill>
  void objects(const char* key, const Items& items, Fill&& fill) {
    Json array = Json::array();
    for (const auto& item : items) {
      Json object = Json::object();
      JsonRow row(object);
      fill(row, item);
      array.push_back(std::move(object));
    }
    object_[key] = std::move(array);
  }

 private:
  Json& object_;
};

class JsonList {
 public:
  JsonRow row() { return JsonRow(array_.emplace_back(Json::object())); }
  std::uint64_t count() const { return array_.size(); }
  Json take() && { return std::move(array_); }

 private:
  Json array_ = Json::array();
};

// Opens the object on construction and closes it on destruction, so a row is
// complete when it goes out of scope. Members must come in ascending byte
// order of their keys.
class TextRow {
 public:
  explicit TextRow(std::string& out) : out_(out) { out_ += '{'; }
  ~TextRow() { out_ += '}'; }
  TextRow(const TextRow&) = delete;
  TextRow& operator=(const TextRow&) = delete;

  void number(const char* key, std::uint64_t value);
  void flag(const char* key, bool value);
  void null(const char* key);
  void real_or_null(const char* key, double value);
  void text(const char* key, std::string_view value);
  void texts(const char* key, const std::vector<std::string>& values);
  template <class Fill>
  void text_with(const char* key, Fill&& fill) {
    std::string& raw = scratch();
    raw.clear();
    fill(raw);
    text(key, raw);
  }
  void date_time(const char* key, Timestamp t);
  void value(const char* key, const Json& value);
  void value(const char* key, const HealthScore& score);
  void values(const char* key, const std::vector<Json>& values);
  // Copied as it is: it must be compact JSON text.
  void json_text(const char* key, std::string_view text);
  template <class Fill>
  void object(const char* key, Fill&& fill) {
    name(key);
    TextRow row(out_);
    fill(row);
  }
  template <class Items, class Fill>
  void objects(const char* key, const Items& items, Fill&& fill) {
    name(key);
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      TextRow row(out_);
      fill(row, item);
    }
    out_ += ']';
  }

 private:
  // One buffer per thread for texts assembled before they are escaped; a
  // fill never writes another row's text, so it is never in use twice.
  static std::string& scratch();
  void name(const char* key);

  std::string& out_;
  bool first_ = true;
#ifndef NDEBUG
  std::string_view last_key_;
#endif
};

// Appends an array to `out`: "[" now, "]" at `finish()`, which returns the
// number of rows.
class TextList {
 public:
  explicit TextList(std::string& out) : out_(out) { out_ += '['; }
  // The next row; it must be gone before the next one is asked for.
  TextRow row() {
    if (count_++ > 0) out_ += ',';
    return TextRow(out_);
  }
  std::uint64_t count() const { return count_; }
  std::uint64_t finish() {
    out_ += ']';
    return count_;
  }

 private:
  std::string& out_;
  std::uint64_t count_ = 0;
};

// The value form of anything whose members a row writes (`write_members`).
template <class Value>
Json members_json(const Value& value) {
  Json out = Json::object();
  JsonRow row(out);
  value.write_members(row);
  return out;
}

}  // namespace morva::server
