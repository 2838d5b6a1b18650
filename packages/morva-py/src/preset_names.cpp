#include "morva/py/preset_names.h"

#include <array>
#include <string>
#include <utility>

#include "morva/model/unicode.h"

namespace morva::py {
namespace {

// Short names callers use for some presets, besides each preset's own name.
constexpr std::array<std::pair<std::string_view, Preset>, 12> kAliases = {{
    {"crew", Preset::Crewai},
    {"swarm", Preset::OpenaiSwarm},
    {"sk", Preset::SemanticKernel},
    {"atomic", Preset::AtomicAgents},
    {"bee", Preset::BeeAgent},
    {"pydantic", Preset::PydanticAi},
    {"claude", Preset::ClaudeCode},
    {"vercel", Preset::VercelAi},
    {"q", Preset::AmazonQ},
    {"replit", Preset::ReplitAgent},
    {"pear", Preset::Pearai},
    {"bolt", Preset::BoltNew},
}};

// Every accepted text is 1 to 15 bytes long and none has 14: any other length
// cannot match and needs no comparison.
bool length_can_match(std::size_t bytes) { return bytes >= 1 && bytes <= 15 && bytes != 14; }

}  // namespace

Preset parse_preset(std::string_view text) {
  // Full Unicode lower-casing, not only A-Z: the Kelvin sign (U+212A) lowers
  // to "k", so "HAYSTAC\u212A" names haystack.
  std::string lowered = to_lower_full(text);
  if (!length_can_match(lowered.size())) return Preset::Solo;
  if (std::optional<Preset> preset = preset_from_name(lowered)) return *preset;
  for (const auto& [alias, preset] : kAliases) {
    if (alias == lowered) return preset;
  }
  return Preset::Solo;
}

}  // namespace morva::py
