// What the supervision system proposes to do to an agent, and a strategy's
// answer carrying it. These records never cross a JSON boundary; outside the
// process they only appear as their debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "morva/model/uuid.h"

namespace morva {

// Each level enum takes one byte, and its first value is the default the actions below use: Budget
// for Compact, ToolRestrict for Isolate, Mild for Degrade.
enum class CompactionLayer : unsigned char { Budget, Snip, Microcompact, Autocompact };
enum class IsolationLevel : unsigned char { ToolRestrict, ContextRestrict, FullSandbox };
enum class DegradeLevel : unsigned char { Mild, Moderate, Severe };

// There is one overload per level enum, picked by argument type, so enum_name(x) works for any of
// the three.
std::string_view enum_name(CompactionLayer value);
std::string_view enum_name(IsolationLevel value);
std::string_view enum_name(DegradeLevel value);

namespace actions {
// Each action is a plain record with a defaulted ==, so two actions are equal only when every
// member matches.
struct Nudge {
  std::string message, reason;
  bool operator==(const Nudge&) const = default;
};
struct Interject {
  std::string message, reason;
  bool operator==(const Interject&) const = default;
};
struct Compact {
  double target_ratio = 0;
  CompactionLayer layer = CompactionLayer::Budget;
  bool operator==(const Compact&) const = default;
};
struct Pause {
  std::string reason;
  Uuid checkpoint_id;
  bool operator==(const Pause&) const = default;
};
// Resume carries no data, so any two Resume actions compare equal.
struct Resume {
  bool operator==(const Resume&) const = default;
};
// Either optional member may be absent on its own, and an absent one equals only another absent
// one.
struct Escalate {
  std::optional<std::string> new_model;
  std::optional<std::uint64_t> budget_increase;
  std::string reason;
  bool operator==(const Escalate&) const = default;
};
struct Fork {
  std::uint32_t count = 0;
  std::vector<std::string> subtasks;
  bool operator==(const Fork&) const = default;
};
struct Reroute {
  std::string to_node, reason;
  bool operator==(const Reroute&) const = default;
};
struct Rollback {
  Uuid checkpoint_id;
  std::string reason;
  bool operator==(const Rollback&) const = default;
};
struct Diversify {
  std::string alternative_approach;
  bool operator==(const Diversify&) const = default;
};
struct Isolate {
  IsolationLevel level = IsolationLevel::ToolRestrict;
  std::string reason;
  bool operator==(const Isolate&) const = default;
};
struct CircuitBreak {
  std::string reason;
  bool operator==(const CircuitBreak&) const = default;
};
struct Replace {
  std::string context_summary;
  std::optional<std::string> new_model;
  bool operator==(const Replace&) const = default;
};
struct Degrade {
  DegradeLevel level = DegradeLevel::Mild;
  bool operator==(const Degrade&) const = default;
};
struct Quarantine {
  std::string reason;
  bool operator==(const Quarantine&) const = default;
};
}  // namespace actions

// The order of the alternatives fixes value.index(): Nudge is 0 and Quarantine is 14, so
// reordering the list changes every index a caller reads.
struct InterventionAction {
  using Variant = std::variant<actions::Nudge, actions::Interject, actions::Compact, actions::Pause,
                               actions::Resume, actions::Escalate, actions::Fork, actions::Reroute,
                               actions::Rollback, actions::Diversify, actions::Isolate,
                               actions::CircuitBreak, actions::Replace, actions::Degrade,
                               actions::Quarantine>;
  Variant value;

  // This constructor is implicit, so an actions:: record converts straight to an
  // InterventionAction. The first condition leaves copying and moving to the defaulted
  // constructors instead of this template.
  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, InterventionAction> &&
             std::is_constructible_v<Variant, V>)
  InterventionAction(V variant) : value(std::move(variant)) {}

  // clone gives the same result as a copy: it returns *this through the implicit copy constructor.
  InterventionAction clone() const { return *this; }
  // fmt_debug appends to out rather than replacing it, so several records can share one buffer.
  void fmt_debug(std::string& out) const;
  std::string debug_text() const;

  bool operator==(const InterventionAction&) const = default;
};

// InterventionAction declares no default constructor, so a StrategyResult cannot be default-built
// and must be given its intervention, for example by aggregate initialisation.
struct StrategyResult {
  std::string strategy_name;
  InterventionAction intervention;
  std::uint32_t priority = 0;
  std::string reasoning;
  double confidence = 0;

  void fmt_debug(std::string& out) const;
  std::string debug_text() const;
};

}  // namespace morva
