// The 31 presets: fixed, named rule sets, one per kind of supervised agent,
// and the public catalogue of rule keys. All of it is constant data, safe to
// read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morva {

// Values in canonical order; the numeric value is the position in
// preset_names().
enum class Preset : std::uint8_t {
  Solo,
  Langgraph,
  Crewai,
  Autogen,
  Langchain,
  OpenaiSwarm,
  SemanticKernel,
  Haystack,
  Dspy,
  Llamaindex,
  Taskweaver,
  Agno,
  AtomicAgents,
  BeeAgent,
  PydanticAi,
  ClaudeCode,
  Aider,
  Cline,
  Continue,
  VercelAi,
  Copilot,
  Cursor,
  Windsurf,
  Devin,
  AmazonQ,
  ReplitAgent,
  Pearai,
  BoltNew,
  Lovable,
  V0,
  Custom,
};

inline constexpr std::size_t kPresetCount = 31;

// Every preset, in canonical order.
std::span<const Preset> all_presets();
// The canonical names ("solo", "langgraph", ... "custom"); position i names
// the preset of value i.
std::span<const std::string_view> preset_names();
std::string_view preset_name(Preset preset);
// Exact, case-sensitive match of a canonical name; aliases and other
// spellings are the callers' business.
std::optional<Preset> preset_from_name(std::string_view name);

// The preset's rule keys, each list in the order build_registry registers them.
std::span<const std::string_view> watcher_names(Preset preset);
std::span<const std::string_view> detector_names(Preset preset);
std::span<const std::string_view> strategy_names(Preset preset);

// Every rule key in the order of the public listings: 12 watchers,
// 16 detectors, 14 strategies (ascending priority).
std::span<const std::string_view> watcher_catalogue();
std::span<const std::string_view> detector_catalogue();
std::span<const std::string_view> strategy_catalogue();

}  // namespace morva
