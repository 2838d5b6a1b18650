// The built-in skills: named bundles of rule names (watchers, detectors,
// strategies) and an optional preset, with the pure operations the skills
// routes answer with. Nothing here touches the live configuration: a skill is
// only ever listed, composed, validated or scaffolded.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "morva/model/json.h"

namespace morva::server {

struct SkillManifest {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> tags;
  std::optional<std::string> preset;
  std::vector<std::string> watchers;
  std::vector<std::string> detectors;
  std::vector<std::string> strategies;

  // All nine fields; `preset` null when absent.
  Json to_json() const;
};

// Name to manifest; the iteration order is unspecified.
using SkillCatalogue = std::unordered_map<std::string, SkillManifest>;

// A new catalogue of the three built-in skills.
SkillCatalogue builtin_skill_catalogue();

// For each name in order, the entry of exactly that name; unknown names are
// skipped and a repeated name yields its entry again.
std::vector<const SkillManifest*> find_skills(const std::vector<std::string>& names,
                                              const SkillCatalogue& catalogue);

struct SkillComposition {
  std::vector<std::string> watchers;
  std::vector<std::string> detectors;
  std::vector<std::string> strategies;
  std::optional<std::string> preset;
};

// The rule lists of all manifests in order, each name kept at its first
// place; the last preset given wins.
SkillComposition merge_skills(const std::vector<const SkillManifest*>& manifests);

// The manifest a validate body describes, every missing or ill-typed key at
// its default.
SkillManifest manifest_from_body(const Json& body);

// Error texts in check order: no observer and no detector; a description of
// exactly "TODO".
std::vector<std::string> validate_manifest(const SkillManifest& manifest);

// The template of a new skill: version "0.1.0", description and author
// "TODO", empty lists, no preset.
SkillManifest scaffold_manifest(std::string name);

// The answers of the skills routes.
Json skill_list_json();
Json skill_detail_json(const std::string& name);
Json skill_composition_json(const Json& body);
Json skill_validation_json(const Json& body);
Json skill_scaffold_json(const Json& body);

}  // namespace morva::server
