// How well one agent is doing: an overall score, twelve dimension scores (three
// of them optional, at positions 6, 10 and 12) and a trend.
#pragma once

#include <optional>
#include <string>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva {

enum class HealthTrend : unsigned char { Improving, Stable, Degrading };

std::string_view health_trend_name(HealthTrend trend);
Json health_trend_to_json(HealthTrend trend);
Result<HealthTrend> health_trend_from_json(const Json& value);

struct HealthDimensions {
  double token_efficiency = 0;
  double latency = 0;
  double cost = 0;
  double accuracy = 0;
  double orchestration = 0;
  std::optional<double> communication;
  double security = 0;
  double reliability = 0;
  double context_quality = 0;
  std::optional<double> memory;
  double compliance = 0;
  std::optional<double> diversity;

  // All twelve members, always; absent and non-finite values as null.
  Json to_json() const;
  // Appends the compact text of `to_json()`, without building it.
  void write_json(std::string& out) const;
  static Result<HealthDimensions> from_json(const Json& value);

  bool operator==(const HealthDimensions&) const = default;
};

struct HealthScore {
  std::string agent_id;
  double overall = 0;
  HealthDimensions dimensions;
  HealthTrend trend = HealthTrend::Stable;

  Json to_json() const;
  // Appends the compact text of `to_json()`, without building it: the
  // session list writes one per row.
  void write_json(std::string& out) const;
  static Result<HealthScore> from_json(const Json& value);

  bool operator==(const HealthScore&) const = default;
};

}  // namespace morva
