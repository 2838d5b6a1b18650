// The two forms the report's long lists are built in. Each list builder is
// written once over a row type: `JsonRow` fills a Json object (the form the
// report's small members and the tests use), `TextRow` writes the compact text
// straight away: a long session's lists hold a million values, which the
// served report must write without a Json node each; `bench/analysis.sh`.
//
// A Json object writes its members in ascending byte order of their keys, and
// `TextRow` writes them in the order they come. So every builder adds a row's
// members in that order, and both forms then give the same bytes.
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

}  // namespace morva::server
