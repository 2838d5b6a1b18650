/*
 * Builds readable debug text for intervention actions and strategy results. Each action
 * alternative has its own `write` overload in the anonymous namespace, and
 * `InterventionAction::fmt_debug` picks one with `std::visit` on the held alternative. Most
 * overloads open a `debug::Struct` with the action's name, append named fields in a fixed order
 * and then call `finish`. `StrategyResult::fmt_debug` nests the action's text inside its own
 * `intervention` field. The `enum_name` functions give the enum names used as field values.
 */
#include "morva/model/intervention.h"

#include "morva/model/debug.h"

namespace morva {

// The switch names each enumerator listed here.
std::string_view enum_name(CompactionLayer value) {
  switch (value) {
    case CompactionLayer::Budget: return "Budget";
    case CompactionLayer::Snip: return "Snip";
    case CompactionLayer::Microcompact: return "Microcompact";
    case CompactionLayer::Autocompact: return "Autocompact";
  }
  // Reached only for a value that matches no case; it is given the first enumerator's name.
  return "Budget";
}

std::string_view enum_name(IsolationLevel value) {
  switch (value) {
    case IsolationLevel::ToolRestrict: return "ToolRestrict";
    case IsolationLevel::ContextRestrict: return "ContextRestrict";
    case IsolationLevel::FullSandbox: return "FullSandbox";
  }
  return "ToolRestrict";
}

std::string_view enum_name(DegradeLevel value) {
  switch (value) {
    case DegradeLevel::Mild: return "Mild";
    case DegradeLevel::Moderate: return "Moderate";
    case DegradeLevel::Severe: return "Severe";
  }
  return "Mild";
}

namespace {

using debug::Struct;

// Fields appear in the order the `field` calls are made, and `finish` follows the last one. A
// nudge with message "hi" and reason "r" gets its two text fields in that order under the name
// "Nudge".
void write(std::string& out, const actions::Nudge& a) {
  Struct s(out, "Nudge");
  debug::append_text(s.field("message"), a.message);
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::Interject& a) {
  Struct s(out, "Interject");
  debug::append_text(s.field("message"), a.message);
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::Compact& a) {
  Struct s(out, "Compact");
  debug::append_real(s.field("target_ratio"), a.target_ratio);
  // The enum name is appended as a bare word, without the quoting `append_text` applies, e.g.
  // `layer: Snip`.
  s.field("layer") += enum_name(a.layer);
  s.finish();
}
void write(std::string& out, const actions::Pause& a) {
  Struct s(out, "Pause");
  debug::append_text(s.field("reason"), a.reason);
  debug::append_uuid(s.field("checkpoint_id"), a.checkpoint_id);
  s.finish();
}
// Resume carries no fields, so only its bare name is written and no `Struct` is opened.
void write(std::string& out, const actions::Resume&) { out += "Resume"; }
void write(std::string& out, const actions::Escalate& a) {
  Struct s(out, "Escalate");
  // Both optional fields are written whether or not they hold a value, and the absent case is left
  // to the `append_optional_*` helpers.
  debug::append_optional_text(s.field("new_model"), a.new_model);
  debug::append_optional_uint(s.field("budget_increase"), a.budget_increase);
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::Fork& a) {
  Struct s(out, "Fork");
  debug::append_uint(s.field("count"), a.count);
  debug::append_text_list(s.field("subtasks"), a.subtasks);
  s.finish();
}
void write(std::string& out, const actions::Reroute& a) {
  Struct s(out, "Reroute");
  debug::append_text(s.field("to_node"), a.to_node);
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::Rollback& a) {
  Struct s(out, "Rollback");
  debug::append_uuid(s.field("checkpoint_id"), a.checkpoint_id);
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::Diversify& a) {
  Struct s(out, "Diversify");
  debug::append_text(s.field("alternative_approach"), a.alternative_approach);
  s.finish();
}
void write(std::string& out, const actions::Isolate& a) {
  Struct s(out, "Isolate");
  s.field("level") += enum_name(a.level);
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::CircuitBreak& a) {
  Struct s(out, "CircuitBreak");
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}
void write(std::string& out, const actions::Replace& a) {
  Struct s(out, "Replace");
  debug::append_text(s.field("context_summary"), a.context_summary);
  debug::append_optional_text(s.field("new_model"), a.new_model);
  s.finish();
}
void write(std::string& out, const actions::Degrade& a) {
  Struct s(out, "Degrade");
  s.field("level") += enum_name(a.level);
  s.finish();
}
void write(std::string& out, const actions::Quarantine& a) {
  Struct s(out, "Quarantine");
  debug::append_text(s.field("reason"), a.reason);
  s.finish();
}

}  // namespace

void InterventionAction::fmt_debug(std::string& out) const {
  // Every alternative of `value` needs a matching `write` overload in the anonymous namespace, or
  // this call does not compile.
  std::visit([&](const auto& action) { write(out, action); }, value);
}

// Starts from an empty string, so the result holds only this action's text.
std::string InterventionAction::debug_text() const {
  std::string out;
  fmt_debug(out);
  return out;
}

void StrategyResult::fmt_debug(std::string& out) const {
  debug::Struct s(out, "StrategyResult");
  debug::append_text(s.field("strategy_name"), strategy_name);
  // The action's text is written straight into the field's slot, so it nests inside the
  // StrategyResult text.
  intervention.fmt_debug(s.field("intervention"));
  debug::append_uint(s.field("priority"), priority);
  debug::append_text(s.field("reasoning"), reasoning);
  debug::append_real(s.field("confidence"), confidence);
  s.finish();
}

std::string StrategyResult::debug_text() const {
  std::string out;
  fmt_debug(out);
  return out;
}

}  // namespace morva
