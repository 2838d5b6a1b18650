/*
 * Writes and reads the JSON forms of `HealthScore`, `HealthDimensions` and `HealthTrend`. Each
 * struct's members are listed once, in ascending key order, and that list drives both the `Json`
 * value writer and the direct text writer, so the two come out with the same member order. Readers
 * accept an object or a positional array; a trend is a bare name or a single-key map whose value
 * is null. Non-finite reals are written as null.
 */
#include "morva/model/health_score.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "read_support.h"

namespace morva {

namespace {

// The longest member name of a score or its dimensions ("token_efficiency").
constexpr std::size_t kKeyBytes = 16;

// Index order must match the `HealthTrend` enumerator values: `trend_named` casts an index to the
// enum and `health_trend_name` indexes by the enum.
constexpr std::array<std::string_view, 3> kTrendNames = {"Improving", "Stable", "Degrading"};

// Non-finite reals and absent optionals both become null.
Json real(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
Json real(const std::optional<double>& value) { return value ? real(*value) : Json(nullptr); }

// The members of both JSON forms, in ascending byte order of their keys: the
// value orders its keys itself, the text keeps this order, and both come out
// the same. `member(key, field)` is called for each.
template <class Member>
void dimension_members(const HealthDimensions& d, Member&& member) {
  // Keys in ascending byte order; a new dimension must be inserted at its sorted place for the two
  // forms to keep the same order.
  member("accuracy", d.accuracy);
  member("communication", d.communication);
  member("compliance", d.compliance);
  member("context_quality", d.context_quality);
  member("cost", d.cost);
  member("diversity", d.diversity);
  member("latency", d.latency);
  member("memory", d.memory);
  member("orchestration", d.orchestration);
  member("reliability", d.reliability);
  member("security", d.security);
  member("token_efficiency", d.token_efficiency);
}

template <class Member>
void score_members(const HealthScore& s, Member&& member) {
  member("agent_id", s.agent_id);
  member("dimensions", s.dimensions);
  member("overall", s.overall);
  member("trend", s.trend);
}

// Field kinds: value form, text form.

Json value_form(const std::string& v) { return Json(v); }
Json value_form(double v) { return real(v); }
Json value_form(const std::optional<double>& v) { return real(v); }
Json value_form(const HealthDimensions& v) { return v.to_json(); }
Json value_form(HealthTrend v) { return health_trend_to_json(v); }

void text_form(std::string& out, const std::string& v) { append_json_string(out, v); }
// Non-finite values as null, as `real` does.
void text_form(std::string& out, double v) { append_json_number(out, v); }
// An absent optional is written as null.
void text_form(std::string& out, const std::optional<double>& v) {
  if (v) {
    text_form(out, *v);
  } else {
    out += "null";
  }
}
void text_form(std::string& out, const HealthDimensions& v) { v.write_json(out); }
void text_form(std::string& out, HealthTrend v) { append_json_string(out, health_trend_name(v)); }

template <class Value, class Members>
Json object_form(const Value& value, Members members) {
  Json object = Json::object();
  // The lambda names the key `const char*`, so the literal decays here, while `write_object` needs
  // the array type.
  members(value, [&](const char* key, const auto& field) { object[key] = value_form(field); });
  return object;
}

template <class Value, class Members>
void write_object(std::string& out, const Value& value, Members members) {
  // Starts as '{' so the first member opens the object, then becomes ','; with no members the text
  // is just "}".
  char separator = '{';
  members(value, [&](const auto& key, const auto& field) {
    // Plain ASCII literals: nothing to escape. Laid out and appended at once,
    // as a long session list writes a score per row.
    constexpr std::size_t length = std::extent_v<std::remove_reference_t<decltype(key)>> - 1;
    static_assert(length <= kKeyBytes);
    // Room for the separator, two quotes and a colon around the longest key.
    char text[kKeyBytes + 4];
    char* p = text;
    *p++ = separator;
    separator = ',';
    *p++ = '"';
    std::memcpy(p, key, length);
    p += length;
    *p++ = '"';
    *p++ = ':';
    // Appends the whole `,"key":` prefix in one call.
    out.append(text, p);
    text_form(out, field);
  });
  out += '}';
}

Error unknown_trend(const std::string& name) {
  return Error{"unknown variant `" + name +
               "`, expected one of `Improving`, `Stable`, `Degrading`"};
}

// Matches the exact case-sensitive name; the position in `kTrendNames` is the enumerator value.
Result<HealthTrend> trend_named(const std::string& name) {
  for (std::size_t i = 0; i < kTrendNames.size(); ++i) {
    if (kTrendNames[i] == name) return static_cast<HealthTrend>(i);
  }
  return unknown_trend(name);
}

// Moves a nested reader's value into `out`, or turns its error into a fault.
template <class T>
read::Fault adopt(Result<T> result, T& out) {
  if (!result) return Error{result.error()};
  out = std::move(result).value();
  return std::nullopt;
}

}  // namespace

// No range check: the enum value is used directly as an index.
std::string_view health_trend_name(HealthTrend trend) {
  return kTrendNames[static_cast<std::size_t>(trend)];
}

Json health_trend_to_json(HealthTrend trend) { return Json(health_trend_name(trend)); }

// Accepts "Stable" or {"Stable": null}; a map must have exactly one key, and that key's value must
// be null.
Result<HealthTrend> health_trend_from_json(const Json& value) {
  if (value.is_string()) return trend_named(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return read::invalid_value(value, "map with a single key");
    auto member = value.cbegin();
    Result<HealthTrend> trend = trend_named(member.key());
    if (!trend) return trend;
    if (!member.value().is_null()) return read::invalid_type(member.value(), "unit");
    return trend;
  }
  return read::invalid_type(value, "string or map");
}

Json HealthDimensions::to_json() const {
  return object_form(*this, [](const auto& d, auto&& member) { dimension_members(d, member); });
}

void HealthDimensions::write_json(std::string& out) const {
  write_object(out, *this, [](const auto& d, auto&& member) { dimension_members(d, member); });
}

// The `fields` order is the positional order for the array form, which differs from the writers'
// sorted key order; the fields marked not required may be absent from an object.
Result<HealthDimensions> HealthDimensions::from_json(const Json& value) {
  HealthDimensions d;
  auto required = [](std::string_view name, double& slot) {
    return read::Field{name, [&slot](const Json& v) { return read::f64(v, slot); }};
  };
  auto optional = [](std::string_view name, std::optional<double>& slot) {
    return read::Field{name, [&slot](const Json& v) { return read::optional_f64(v, slot); },
                       /*required=*/false};
  };
  const read::Field fields[] = {
      required("token_efficiency", d.token_efficiency),
      required("latency", d.latency),
      required("cost", d.cost),
      required("accuracy", d.accuracy),
      required("orchestration", d.orchestration),
      optional("communication", d.communication),
      required("security", d.security),
      required("reliability", d.reliability),
      required("context_quality", d.context_quality),
      optional("memory", d.memory),
      required("compliance", d.compliance),
      optional("diversity", d.diversity),
  };
  read::Fault fault;
  if (value.is_object()) {
    fault = read::object_fields(value, fields);
  } else if (value.is_array()) {
    // An array is read from element 0.
    fault = read::array_fields(value, 0, fields, "struct HealthDimensions with 12 elements",
                               "fewer elements in array");
  } else {
    fault = read::invalid_type(value, "struct HealthDimensions");
  }
  if (fault) return *fault;
  return d;
}

Json HealthScore::to_json() const {
  return object_form(*this, [](const auto& s, auto&& member) { score_members(s, member); });
}

void HealthScore::write_json(std::string& out) const {
  write_object(out, *this, [](const auto& s, auto&& member) { score_members(s, member); });
}

Result<HealthScore> HealthScore::from_json(const Json& value) {
  HealthScore score;
  // The array form reads in this order: agent_id, overall, dimensions, trend.
  const read::Field fields[] = {
      {"agent_id", [&](const Json& v) { return read::text(v, score.agent_id); }},
      {"overall", [&](const Json& v) { return read::f64(v, score.overall); }},
      {"dimensions",
       [&](const Json& v) { return adopt(HealthDimensions::from_json(v), score.dimensions); }},
      {"trend", [&](const Json& v) { return adopt(health_trend_from_json(v), score.trend); }},
  };
  read::Fault fault;
  if (value.is_object()) {
    fault = read::object_fields(value, fields);
  } else if (value.is_array()) {
    fault = read::array_fields(value, 0, fields, "struct HealthScore with 4 elements",
                               "fewer elements in array");
  } else {
    fault = read::invalid_type(value, "struct HealthScore");
  }
  if (fault) return *fault;
  return score;
}

}  // namespace morva
