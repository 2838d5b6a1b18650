/*
 * Holds every preset as one constant table of rows, each with its value, canonical name and three
 * key lists, and answers every lookup by indexing that table with the preset's numeric value.
 * Compile-time checks tie the table to the enum and the rule table: the row count must equal
 * kPresetCount, each row must sit at its value's position, and every key must name a rule-table
 * row. The name and value arrays are derived from the rows at compile time.
 */
#include "morva/harness/preset.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "morva/harness/rule_table.h"

namespace morva {
namespace {

// A preset's list of rule keys, held by value so the whole table is one
// constant; no preset names more than eight rules of one kind.
class Keys {
 public:
  // Solo's watchers and claude-code's detectors and strategies fill this exactly.
  static constexpr std::size_t kCapacity = 8;

  constexpr Keys(std::initializer_list<std::string_view> keys) : size_(keys.size()) {
    // The table is constexpr, so a list longer than kCapacity stops the build here: a throw cannot
    // be evaluated in a constant expression.
    if (keys.size() > kCapacity) throw "a preset list holds at most kCapacity keys";
    // Only the first size_ slots are written; the rest stay empty views from value-initialization,
    // and span() never exposes them.
    std::copy(keys.begin(), keys.end(), keys_.begin());
  }

  // The span points into this object, so it stays valid only as long as that Keys does; for the
  // kPresets rows, that is the whole program.
  constexpr std::span<const std::string_view> span() const { return {keys_.data(), size_}; }

 private:
  std::array<std::string_view, kCapacity> keys_{};
  std::size_t size_;
};

// A list's order is the order build_registry registers its rules, and for strategies this settles
// ties between equal priorities.
struct PresetRow {
  Preset preset;
  std::string_view name;
  Keys watchers;
  Keys detectors;
  Keys strategies;
};

// One row per preset, in canonical order; each list in registration order.
constexpr PresetRow kPresets[] = {
    {Preset::Solo, "solo",
     {"token", "latency", "cost", "accuracy", "security", "reliability", "context_quality", "orch"},
     {"loop", "stale_context", "cost_anomaly", "secret_leak", "hallucination", "accuracy_risk",
      "model_mismatch"},
     {"nudge", "compact", "pause", "escalate", "replace"}},
    {Preset::Langgraph, "langgraph",
     {"token", "latency", "orch", "comm", "context_quality", "reliability"},
     {"deadlock", "loop", "stale_context", "conversation_stall", "runaway_cost"},
     {"reroute", "nudge", "compact", "pause", "rollback"}},
    {Preset::Crewai, "crewai",
     {"token", "latency", "orch", "comm", "accuracy", "diversity", "reliability"},
     {"deadlock", "variety_collapse", "conversation_stall", "goal_drift", "output_degradation"},
     {"diversify", "nudge", "pause", "replace", "fork"}},
    {Preset::Autogen, "autogen",
     {"token", "latency", "comm", "accuracy", "diversity", "security"},
     {"conversation_stall", "prompt_injection", "goal_drift", "variety_collapse", "loop"},
     {"nudge", "interject", "pause", "diversify", "rollback"}},
    {Preset::Langchain, "langchain",
     {"token", "latency", "cost", "accuracy", "security", "reliability", "context_quality"},
     {"loop", "stale_context", "hallucination", "secret_leak", "accuracy_risk", "cost_anomaly"},
     {"nudge", "compact", "pause", "escalate", "replace", "rollback"}},
    {Preset::OpenaiSwarm, "openai-swarm",
     {"token", "latency", "orch", "comm", "accuracy"},
     {"conversation_stall", "goal_drift", "loop", "deadlock"},
     {"nudge", "reroute", "pause", "diversify"}},
    {Preset::SemanticKernel, "semantic-kernel",
     {"token", "latency", "cost", "accuracy", "security", "compliance"},
     {"secret_leak", "prompt_injection", "accuracy_risk", "compliance_gap", "model_mismatch"},
     {"nudge", "pause", "isolate", "escalate", "quarantine"}},
    {Preset::Haystack, "haystack",
     {"token", "latency", "accuracy", "context_quality", "memory"},
     {"stale_context", "accuracy_risk", "hallucination", "output_degradation"},
     {"nudge", "compact", "replace", "rollback"}},
    {Preset::Dspy, "dspy",
     {"token", "latency", "cost", "accuracy", "orch"},
     {"accuracy_risk", "model_mismatch", "output_degradation", "cost_anomaly", "loop"},
     {"nudge", "escalate", "replace", "rollback", "compact"}},
    {Preset::Llamaindex, "llamaindex",
     {"token", "latency", "accuracy", "context_quality", "memory", "reliability"},
     {"stale_context", "hallucination", "accuracy_risk", "output_degradation", "loop"},
     {"nudge", "compact", "replace", "rollback", "pause"}},
    {Preset::Taskweaver, "taskweaver",
     {"token", "latency", "accuracy", "security", "reliability"},
     {"accuracy_risk", "secret_leak", "loop", "resource_exhaustion"},
     {"nudge", "pause", "escalate", "rollback"}},
    {Preset::Agno, "agno",
     {"token", "latency", "cost", "accuracy", "memory", "diversity"},
     {"loop", "hallucination", "accuracy_risk", "cost_anomaly", "variety_collapse"},
     {"nudge", "compact", "diversify", "replace", "pause"}},
    {Preset::AtomicAgents, "atomic-agents",
     {"token", "latency", "accuracy", "security"},
     {"loop", "hallucination", "accuracy_risk", "secret_leak"},
     {"nudge", "pause", "replace"}},
    {Preset::BeeAgent, "bee-agent",
     {"token", "latency", "orch", "reliability", "context_quality"},
     {"loop", "stale_context", "deadlock", "accuracy_risk"},
     {"nudge", "reroute", "compact", "pause", "rollback"}},
    {Preset::PydanticAi, "pydantic-ai",
     {"token", "latency", "accuracy", "security", "compliance"},
     {"accuracy_risk", "secret_leak", "compliance_gap", "hallucination"},
     {"nudge", "pause", "isolate", "escalate", "quarantine"}},
    {Preset::ClaudeCode, "claude-code",
     {"token", "latency", "cost", "accuracy", "security", "reliability", "context_quality"},
     {"loop", "stale_context", "cost_anomaly", "secret_leak", "hallucination", "accuracy_risk",
      "model_mismatch", "runaway_cost"},
     {"nudge", "compact", "pause", "escalate", "replace", "rollback", "interject", "degrade"}},
    {Preset::Aider, "aider",
     {"token", "latency", "cost", "accuracy", "context_quality"},
     {"loop", "accuracy_risk", "cost_anomaly", "hallucination", "stale_context"},
     {"nudge", "compact", "pause", "replace", "rollback"}},
    {Preset::Cline, "cline",
     {"token", "latency", "cost", "accuracy", "security"},
     {"loop", "secret_leak", "hallucination", "accuracy_risk", "cost_anomaly"},
     {"nudge", "compact", "pause", "replace", "escalate"}},
    {Preset::Continue, "continue",
     {"token", "latency", "accuracy", "context_quality"},
     {"loop", "stale_context", "hallucination", "accuracy_risk"},
     {"nudge", "compact", "pause", "replace"}},
    {Preset::VercelAi, "vercel-ai",
     {"token", "latency", "cost", "accuracy"},
     {"loop", "cost_anomaly", "accuracy_risk"},
     {"nudge", "pause", "degrade"}},
    {Preset::Copilot, "copilot",
     {"token", "latency", "accuracy", "security"},
     {"secret_leak", "accuracy_risk", "prompt_injection"},
     {"nudge", "pause", "interject"}},
    {Preset::Cursor, "cursor",
     {"token", "latency", "cost", "accuracy", "context_quality"},
     {"loop", "stale_context", "accuracy_risk", "secret_leak"},
     {"nudge", "compact", "pause"}},
    {Preset::Windsurf, "windsurf",
     {"token", "latency", "accuracy", "context_quality"},
     {"loop", "accuracy_risk", "hallucination"},
     {"nudge", "pause"}},
    {Preset::Devin, "devin",
     {"token", "latency", "cost", "accuracy", "security"},
     {"loop", "cost_anomaly", "accuracy_risk", "secret_leak"},
     {"nudge", "pause", "degrade", "escalate"}},
    {Preset::AmazonQ, "amazon-q",
     {"token", "latency", "cost", "security", "compliance"},
     {"secret_leak", "compliance_gap", "cost_anomaly"},
     {"nudge", "pause", "isolate"}},
    {Preset::ReplitAgent, "replit-agent",
     {"token", "latency", "cost", "accuracy"},
     {"loop", "cost_anomaly", "accuracy_risk"},
     {"nudge", "pause", "degrade"}},
    {Preset::Pearai, "pearai",
     {"token", "latency", "accuracy"},
     {"loop", "accuracy_risk"},
     {"nudge", "pause"}},
    {Preset::BoltNew, "bolt-new",
     {"token", "latency", "cost", "accuracy"},
     {"loop", "cost_anomaly", "accuracy_risk"},
     {"nudge", "pause", "degrade"}},
    {Preset::Lovable, "lovable",
     {"token", "latency", "cost", "accuracy"},
     {"loop", "cost_anomaly", "accuracy_risk"},
     {"nudge", "pause", "degrade"}},
    {Preset::V0, "v0",
     {"token", "latency", "accuracy", "security"},
     {"accuracy_risk", "secret_leak", "loop"},
     {"nudge", "pause"}},
    {Preset::Custom, "custom",
     {"token", "latency", "cost", "accuracy", "security"},
     {"loop", "stale_context", "secret_leak"},
     {"nudge", "compact", "pause"}},
};
// Adding or removing a row without changing kPresetCount fails here; the derived arrays below are
// sized by kPresetCount.
static_assert(std::size(kPresets) == kPresetCount);

// Checks that row i holds value i; for example, kPresets[15] must be ClaudeCode. row() and the
// promise that preset_names()[i] names value i both rely on this.
constexpr bool rows_in_value_order() {
  for (std::size_t i = 0; i < std::size(kPresets); ++i) {
    if (static_cast<std::size_t>(kPresets[i].preset) != i) return false;
  }
  return true;
}
static_assert(rows_in_value_order(), "a preset's row must sit at its value's position");

// Copies the preset column into a contiguous array so all_presets() can hand out a span.
constexpr auto make_all_presets() {
  std::array<Preset, kPresetCount> presets{};
  for (std::size_t i = 0; i < kPresetCount; ++i) presets[i] = kPresets[i].preset;
  return presets;
}
// Likewise copies the name column, which preset_names() exposes and preset_from_name searches.
constexpr auto make_preset_names() {
  std::array<std::string_view, kPresetCount> names{};
  for (std::size_t i = 0; i < kPresetCount; ++i) names[i] = kPresets[i].name;
  return names;
}
// These are constant-initialized, so they are filled before any code runs and never change.
constexpr std::array<Preset, kPresetCount> kAllPresets = make_all_presets();
constexpr std::array<std::string_view, kPresetCount> kPresetNames = make_preset_names();

// Every key a preset names is a row of the rule table: a key typed wrong in
// the table above fails to compile rather than being skipped at run time.
constexpr bool presets_name_only_table_keys() {
  // Each kind is checked against its own key list, so a watcher key placed among the detectors
  // also fails. A misspelling such as "stale-context" makes the function return false, and the
  // static_assert below stops the build.
  for (const PresetRow& preset : kPresets) {
    for (std::string_view key : preset.watchers.span()) {
      if (!rule_table::contains(kWatcherKeys, key)) return false;
    }
    for (std::string_view key : preset.detectors.span()) {
      if (!rule_table::contains(kDetectorKeys, key)) return false;
    }
    for (std::string_view key : preset.strategies.span()) {
      if (!rule_table::contains(kStrategyKeys, key)) return false;
    }
  }
  return true;
}
static_assert(presets_name_only_table_keys(), "a preset names a rule the rule table lacks");

// The preset must be one of the 31 enumerators, because its value is used directly as the index.
const PresetRow& row(Preset preset) { return kPresets[static_cast<std::size_t>(preset)]; }

}  // namespace

// This span and the ones below view static arrays and stay valid for the whole program.
std::span<const Preset> all_presets() { return kAllPresets; }

std::span<const std::string_view> preset_names() { return kPresetNames; }

std::string_view preset_name(Preset preset) { return row(preset).name; }

// Linear, exact byte comparison over the 31 names, so "Solo" gives nullopt. The found position
// equals the preset's value; for example, "langgraph" at index 1 yields Langgraph.
std::optional<Preset> preset_from_name(std::string_view name) {
  const auto* found = std::find(kPresetNames.begin(), kPresetNames.end(), name);
  if (found == kPresetNames.end()) return std::nullopt;
  return kAllPresets[static_cast<std::size_t>(found - kPresetNames.begin())];
}

// The span's length is the list's size, not kCapacity; windsurf's strategies, for example, give
// two keys.
std::span<const std::string_view> watcher_names(Preset preset) {
  return row(preset).watchers.span();
}
std::span<const std::string_view> detector_names(Preset preset) {
  return row(preset).detectors.span();
}
std::span<const std::string_view> strategy_names(Preset preset) {
  return row(preset).strategies.span();
}

// These are the rule table's key arrays in table order, which for strategies is ascending
// priority.
std::span<const std::string_view> watcher_catalogue() { return kWatcherKeys; }
std::span<const std::string_view> detector_catalogue() { return kDetectorKeys; }
std::span<const std::string_view> strategy_catalogue() { return kStrategyKeys; }

}  // namespace morva
