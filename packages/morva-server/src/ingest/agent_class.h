// What kind of agent a hook envelope speaks for, and the rules that watch it.
//
// Two separate tables: the canonical class a session is filed under (30
// classes with their aliases), and the preset whose rules run for a class text
// (15 texts naming 12 presets). Everything else falls back to "solo" in both.
// Neither is the preset-name parser of the Python module: the texts accepted
// differ on purpose. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "morva/harness/preset.h"

namespace morva::server {

// The canonical class of a client's agent class text: full Unicode
// lower-casing, no trimming, whole-text match; "solo" for anything unknown
// (the empty text, "custom" and "solo" included).
std::string normalize_agent_class(std::string_view agent_class);

// The preset that runs for a class text, by the same lower-casing and whole
// match; Preset::Solo for every other text.
Preset preset_for_agent_class(std::string_view agent_class);

}  // namespace morva::server
