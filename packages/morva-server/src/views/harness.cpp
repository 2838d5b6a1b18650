/*
 * Turns the harness configuration into the harness routes' answers and applies one enable/disable
 * switch to it. A switch body becomes a HarnessSwitch with defaults. Its type word then picks a
 * rule kind or the intervention flag, and the answer shows the lists as they stand after the
 * change. The reading answer sets the live lists beside the default catalogues. The versions and
 * efficacy answers are fixed.
 */
#include "views/harness.h"

#include <optional>

#include "morva/model/version.h"
#include "base/json_reads.h"

namespace morva::server {

namespace {

constexpr const char* kEfficacyMessage = "Efficacy data requires completed sessions";

// Maps the route's type word to a rule kind, with "observer" naming the watcher lists.
// "intervention" and every other word give none, so the caller tests "intervention" on its own.
std::optional<RuleKind> rule_kind(const std::string& type) {
  if (type == "observer") return RuleKind::Watcher;
  if (type == "detector") return RuleKind::Detector;
  if (type == "strategy") return RuleKind::Strategy;
  return std::nullopt;
}

}  // namespace

HarnessSwitch harness_switch_from_body(const Json& body) {
  return HarnessSwitch{text_or(body, "type", ""), text_or(body, "id", ""),
                       flag_or(body, "enabled", true)};
}

Json harness_config_json(const HarnessConfig& config) {
  // The catalogues are the default lists: every rule of each kind in the
  // order the dashboard shows them.
  const HarnessConfig catalogue = default_harness_config();
  Json answer = Json::object();
  answer["all_detectors"] = catalogue.detectors;
  answer["all_observers"] = catalogue.watchers;
  answer["all_strategies"] = catalogue.strategies;
  // Counts are taken from the live lists, not the catalogues, so they fall as rules are switched
  // off.
  answer["detector_count"] = config.detectors.size();
  answer["detectors"] = config.detectors;
  answer["dry_run"] = config.dry_run;
  answer["observer_count"] = config.watchers.size();
  answer["observers"] = config.watchers;
  answer["preset"] = config.preset;
  answer["strategies"] = config.strategies;
  answer["strategy_count"] = config.strategies.size();
  answer["version"] = kVersion;
  return answer;
}

Json apply_harness_switch(HarnessConfig& config, const HarnessSwitch& request) {
  // A type matching neither branch changes nothing, yet the answer below still reports updated
  // true and echoes the request as it came.
  if (auto kind = rule_kind(request.type)) {
    config.set_enabled(*kind, request.id, request.enabled);
  } else if (request.type == "intervention") {
    config.set_interventions_enabled(request.enabled);
  }
  Json answer = Json::object();
  answer["detectors"] = config.detectors;
  answer["dry_run"] = config.dry_run;
  answer["enabled"] = request.enabled;
  answer["id"] = request.id;
  answer["observers"] = config.watchers;
  answer["strategies"] = config.strategies;
  answer["type"] = request.type;
  answer["updated"] = true;
  return answer;
}

Json harness_versions() {
  // Only the running version is listed, so "versions" always holds one entry, equal to "current".
  return Json::object({{"current", kVersion}, {"versions", Json::array({kVersion})}});
}

Json detector_efficacy() {
  return Json::object({{"detectors", Json::array()}, {"message", kEfficacyMessage}});
}

Json strategy_efficacy() {
  return Json::object({{"message", kEfficacyMessage}, {"strategies", Json::array()}});
}

}  // namespace morva::server
