/*
 * Maps a client's agent class text to a canonical class name and, separately, to the preset whose
 * rules run. Each lookup lowercases the whole text and scans a fixed table for an exact match,
 * taking the first match. The two tables are independent, so a text can have a canonical class of
 * its own while its preset stays Solo. Unknown texts give "solo" and Preset::Solo.
 */
#include "ingest/agent_class.h"

#include <array>
#include <utility>

#include "morva/model/unicode.h"

namespace morva::server {

namespace {

// Canonical classes first (each matches itself), then their aliases.
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kClassTexts{{
    {"claude-code", "claude-code"},
    {"claude", "claude-code"},
    {"claudecode", "claude-code"},
    {"cursor", "cursor"},
    {"antigravity", "antigravity"},
    {"anti-gravity", "antigravity"},
    {"anti_gravity", "antigravity"},
    {"langgraph", "langgraph"},
    {"crewai", "crewai"},
    {"crew", "crewai"},
    {"autogen", "autogen"},
    {"aider", "aider"},
    {"cline", "cline"},
    {"copilot", "copilot"},
    {"windsurf", "windsurf"},
    {"devin", "devin"},
    {"langchain", "langchain"},
    {"openai-swarm", "openai-swarm"},
    {"swarm", "openai-swarm"},
    {"semantic-kernel", "semantic-kernel"},
    {"sk", "semantic-kernel"},
    {"haystack", "haystack"},
    {"dspy", "dspy"},
    {"llamaindex", "llamaindex"},
    {"llama-index", "llamaindex"},
    {"taskweaver", "taskweaver"},
    {"agno", "agno"},
    {"atomic-agents", "atomic-agents"},
    {"atomic", "atomic-agents"},
    {"bee-agent", "bee-agent"},
    {"bee", "bee-agent"},
    {"pydantic-ai", "pydantic-ai"},
    {"pydantic", "pydantic-ai"},
    {"continue", "continue"},
    {"vercel-ai", "vercel-ai"},
    {"vercel", "vercel-ai"},
    {"amazon-q", "amazon-q"},
    {"q", "amazon-q"},
    {"replit-agent", "replit-agent"},
    {"replit", "replit-agent"},
    {"pearai", "pearai"},
    {"pear", "pearai"},
    {"bolt-new", "bolt-new"},
    {"bolt", "bolt-new"},
    {"lovable", "lovable"},
    {"v0", "v0"},
    // Listed for completeness: both fall back to "solo" anyway.
    {"solo", "solo"},
    {"custom", "solo"},
}};

// Deliberately narrower than the class table: most classes run the "solo"
// rules even where a preset of their own name exists.
constexpr std::array<std::pair<std::string_view, Preset>, 15> kPresetTexts{{
    {"langgraph", Preset::Langgraph},
    {"crewai", Preset::Crewai},
    {"crew", Preset::Crewai},
    {"autogen", Preset::Autogen},
    {"langchain", Preset::Langchain},
    {"claude-code", Preset::ClaudeCode},
    {"claudecode", Preset::ClaudeCode},
    {"claude", Preset::ClaudeCode},
    {"aider", Preset::Aider},
    {"cline", Preset::Cline},
    {"continue", Preset::Continue},
    {"copilot", Preset::Copilot},
    {"cursor", Preset::Cursor},
    {"windsurf", Preset::Windsurf},
    {"devin", Preset::Devin},
}};

}  // namespace

std::string normalize_agent_class(std::string_view agent_class) {
  // There is no trimming, so " cursor" matches nothing and gives "solo". "Claude" lowers to
  // "claude" and gives "claude-code".
  const std::string lowered = to_lower_full(agent_class);
  for (const auto& [text, canonical] : kClassTexts) {
    if (lowered == text) return std::string(canonical);
  }
  // This also covers the empty text.
  return "solo";
}

// The same lowering as above, but matched against the narrower preset table. For example, "Swarm"
// gives the class "openai-swarm" but Preset::Solo, because "swarm" has no preset entry.
Preset preset_for_agent_class(std::string_view agent_class) {
  const std::string lowered = to_lower_full(agent_class);
  for (const auto& [text, preset] : kPresetTexts) {
    if (lowered == text) return preset;
  }
  // Every text missing from kPresetTexts lands here, including canonical classes such as
  // "devin-like" variants or "cursor " with a trailing space.
  return Preset::Solo;
}

}  // namespace morva::server
