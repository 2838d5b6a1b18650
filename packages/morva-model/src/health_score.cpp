#include "morva/model/health_score.h"

#include <array>
#include <cmath>

#include "read_support.h"

namespace morva {

namespace {

constexpr std::array<std::string_view, 3> kTrendNames = {"Improving", "Stable", "Degrading"};

Json real(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
Json real(const std::optional<double>& value) { return value ? real(*value) : Json(nullptr); }

Error unknown_trend(const std::string& name) {
  return Error{"unknown variant `" + name +
               "`, expected one of `Improving`, `Stable`, `Degrading`"};
}

Result<HealthTrend> trend_named(const std::string& name) {
  for (std::size_t i = 0; i < kTrendNames.size(); ++i) {
    if (kTrendNames[i] == name) return static_cast<HealthTrend>(i);
  }
  return unknown_trend(name);
}

template <class T>
read::Fault adopt(Result<T> result, T& out) {
  if (!result) return Error{result.error()};
  out = std::move(result).value();
  return std::nullopt;
}

}  // namespace

std::string_view health_trend_name(HealthTrend trend) {
  return kTrendNames[static_cast<std::size_t>(trend)];
}

Json health_trend_to_json(HealthTrend trend) { return Json(health_trend_name(trend)); }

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
  Json object = Json::object();
  object["token_efficiency"] = real(token_efficiency);
  object["latency"] = real(latency);
  object["cost"] = real(cost);
  object["accuracy"] = real(accuracy);
  object["orchestration"] = real(orchestration);
  object["communication"] = real(communication);
  object["security"] = real(security);
  object["reliability"] = real(reliability);
  object["context_quality"] = real(context_quality);
  object["memory"] = real(memory);
  object["compliance"] = real(compliance);
  object["diversity"] = real(diversity);
  return object;
}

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
    fault = read::array_fields(value, 0, fields, "struct HealthDimensions with 12 elements",
                               "fewer elements in array");
  } else {
    fault = read::invalid_type(value, "struct HealthDimensions");
  }
  if (fault) return *fault;
  return d;
}

Json HealthScore::to_json() const {
  Json object = Json::object();
  object["agent_id"] = agent_id;
  object["overall"] = real(overall);
  object["dimensions"] = dimensions.to_json();
  object["trend"] = health_trend_to_json(trend);
  return object;
}

Result<HealthScore> HealthScore::from_json(const Json& value) {
  HealthScore score;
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
