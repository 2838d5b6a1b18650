#include "views/skills.h"

#include <algorithm>
#include <utility>

#include "base/json_reads.h"

namespace morva::server {

namespace {

// Linear search per name, so each name lands once at its first place, even when `names` repeats
// it: into {a,b} with names {b,c,c} gives {a,b,c}.
void append_new(std::vector<std::string>& into, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
}

// An absent preset still yields the key, as JSON null, so the output keeps the same keys whether
// or not a preset is set.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json SkillManifest::to_json() const {
  Json value = Json::object();
  value["author"] = author;
  value["description"] = description;
  value["detectors"] = detectors;
  value["name"] = name;
  value["observers"] = watchers;
  value["preset"] = optional_text(preset);
  value["strategies"] = strategies;
  value["tags"] = tags;
  value["version"] = version;
  return value;
}

SkillCatalogue builtin_skill_catalogue() {
  const std::vector<SkillManifest> skills = {
      {"security-first", "1.0.0", "Maximum security posture", "morvalabs", {"security", "production"},
       "solo", {"security", "compliance"}, {"secret_leak", "prompt_injection"},
       {"circuit_break", "isolate", "quarantine"}},
      {"cost-optimizer", "1.0.0", "Minimum cost configuration", "morvalabs", {"cost", "dev"}, "solo",
       {"token", "cost"}, {"cost_anomaly", "model_mismatch"}, {"degrade", "escalate"}},
      {"accuracy-max", "1.0.0", "Maximum accuracy with adversarial verification", "morvalabs",
       {"quality"}, "solo", {"accuracy", "context_quality"},
       {"accuracy_risk", "hallucination", "variety_collapse"}, {"diversify", "nudge", "replace"}},
  };
  SkillCatalogue catalogue;
  // emplace keeps the first manifest of a name, so a repeated name would not replace the earlier
  // entry.
  for (const SkillManifest& skill : skills) catalogue.emplace(skill.name, skill);
  return catalogue;
}

// The pointers point into `catalogue`, so they are valid only while that catalogue lives.
std::vector<const SkillManifest*> find_skills(const std::vector<std::string>& names,
                                              const SkillCatalogue& catalogue) {
  std::vector<const SkillManifest*> found;
  for (const std::string& name : names) {
    auto entry = catalogue.find(name);
    if (entry != catalogue.end()) found.push_back(&entry->second);
  }
  return found;
}

SkillComposition merge_skills(const std::vector<const SkillManifest*>& manifests) {
  SkillComposition merged;
  for (const SkillManifest* manifest : manifests) {
    append_new(merged.watchers, manifest->watchers);
    append_new(merged.detectors, manifest->detectors);
    append_new(merged.strategies, manifest->strategies);
    // Only a set preset overwrites, so a later manifest without one keeps the earlier preset.
    if (manifest->preset) merged.preset = manifest->preset;
  }
  return merged;
}

SkillManifest manifest_from_body(const Json& body) {
  SkillManifest manifest;
  manifest.name = text_or(body, "name", "unnamed");
  manifest.version = text_or(body, "version", "0.1.0");
  manifest.description = text_or(body, "description", "");
  manifest.author = text_or(body, "author", "");
  manifest.tags = text_list_of(body, "tags");
  manifest.preset = owned_text_of(body, "preset");
  manifest.watchers = text_list_of(body, "observers");
  manifest.detectors = text_list_of(body, "detectors");
  manifest.strategies = text_list_of(body, "strategies");
  return manifest;
}

std::vector<std::string> validate_manifest(const SkillManifest& manifest) {
  std::vector<std::string> errors;
  if (manifest.watchers.empty() && manifest.detectors.empty()) {
    errors.emplace_back("Skill must specify at least one observer or detector");
  }
  // Only the exact scaffold text counts; an empty description passes this check.
  if (manifest.description == "TODO") errors.emplace_back("Description is required");
  return errors;
}

SkillManifest scaffold_manifest(std::string name) {
  SkillManifest manifest;
  manifest.name = std::move(name);
  manifest.version = "0.1.0";
  manifest.description = "TODO";
  manifest.author = "TODO";
  return manifest;
}

// The order of "skills" follows the unordered map, and "total" is the catalogue size, 3.
Json list_skills_answer() {
  const SkillCatalogue catalogue = builtin_skill_catalogue();
  Json skills = Json::array();
  for (const auto& [name, manifest] : catalogue) skills.push_back(manifest.to_json());
  return Json::object({{"skills", std::move(skills)}, {"total", catalogue.size()}});
}

Json get_skill_answer(const std::string& name) {
  const SkillCatalogue catalogue = builtin_skill_catalogue();
  auto entry = catalogue.find(name);
  // An unknown name answers with an error object carrying the name, not a thrown error.
  if (entry == catalogue.end()) return Json::object({{"error", "skill not found"}, {"name", name}});
  Json value = entry->second.to_json();
  // The detail answer leaves out the preset, unlike the list entries.
  value.erase("preset");
  return value;
}

Json compose_skills_answer(const Json& body) {
  const SkillCatalogue catalogue = builtin_skill_catalogue();
  // Unknown names are dropped silently: ["cost-optimizer","bogus","cost-optimizer"] finds
  // cost-optimizer twice, and the merge keeps each of its rules once.
  const auto found = find_skills(text_list_of(body, "skills"), catalogue);
  if (found.empty()) return Json::object({{"error", "no valid skills found"}});
  SkillComposition merged = merge_skills(found);
  Json answer = Json::object();
  answer["detectors"] = std::move(merged.detectors);
  answer["observers"] = std::move(merged.watchers);
  answer["preset"] = optional_text(merged.preset);
  answer["strategies"] = std::move(merged.strategies);
  return answer;
}

Json validate_skill_answer(const Json& body) {
  std::vector<std::string> errors = validate_manifest(manifest_from_body(body));
  const bool valid = errors.empty();
  // "valid" is true only when the error list is empty.
  return Json::object({{"errors", std::move(errors)}, {"valid", valid}});
}

Json scaffold_skill_answer(const Json& body) {
  // Without a "name" in the body the template is named "my-skill".
  Json value = scaffold_manifest(text_or(body, "name", "my-skill")).to_json();
  value.erase("author");
  // With author and preset erased, the answer has seven of the nine keys.
  value.erase("preset");
  return value;
}

}  // namespace morva::server
