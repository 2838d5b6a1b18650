/*
 * Golden tests for debug texts. They cover intervention actions, a strategy result that nests its
 * action, the names of enumerations and severities, the detector key of each evidence kind, and a
 * field-less debug::Struct. The texts show optional fields as Some(...) or None, lists in
 * brackets, UUIDs in hyphenated form, reals in a fixed format, and quoted strings with escapes.
 */
#include "morva/model/debug.h"

#include <gtest/gtest.h>

#include <cmath>

#include "morva/model/detection.h"
#include "morva/model/intervention.h"

namespace morva {
namespace {

// These bytes are fixed so the texts can be compared, which new_v4's random bytes would not allow.
// The printed form is the 16 bytes in order as lowercase hex, split with hyphens into groups of 8,
// 4, 4, 4 and 12 digits.
Uuid fixed_uuid() {
  Uuid id;
  const std::uint8_t bytes[16] = {0x3f, 0x2b, 0x8c, 0x1e, 0x9d, 0x4a, 0x4e, 0x6b,
                                  0xb1, 0xc7, 0x5a, 0x0e, 0x2d, 0x9f, 0x8a, 0x6c};
  std::copy(std::begin(bytes), std::end(bytes), id.bytes.begin());
  return id;
}

TEST(InterventionDebug, GoldenTexts) {
  using namespace actions;
  const Uuid id = fixed_uuid();
  struct Case {
    InterventionAction action;
    const char* text;
  } cases[] = {
      {Resume{}, "Resume"},
      {Nudge{"m", "r"}, R"(Nudge { message: "m", reason: "r" })"},
      {Interject{"m", "r"}, R"(Interject { message: "m", reason: "r" })"},
      {Compact{0.6, CompactionLayer::Microcompact}, "Compact { target_ratio: 0.6, layer: Microcompact }"},
      {Pause{"user requested pause", id},
       R"(Pause { reason: "user requested pause", checkpoint_id: 3f2b8c1e-9d4a-4e6b-b1c7-5a0e2d9f8a6c })"},
      {Escalate{"claude-sonnet-4-6", 50000, "x"},
       R"(Escalate { new_model: Some("claude-sonnet-4-6"), budget_increase: Some(50000), reason: "x" })"},
      {Escalate{std::nullopt, std::nullopt, "x"},
       R"(Escalate { new_model: None, budget_increase: None, reason: "x" })"},
      {Fork{2, {"implement", "verify"}}, R"(Fork { count: 2, subtasks: ["implement", "verify"] })"},
      {Fork{0, {}}, "Fork { count: 0, subtasks: [] }"},
      {Reroute{"verify", "r"}, R"(Reroute { to_node: "verify", reason: "r" })"},
      {Rollback{id, "r"},
       R"(Rollback { checkpoint_id: 3f2b8c1e-9d4a-4e6b-b1c7-5a0e2d9f8a6c, reason: "r" })"},
      {Diversify{"a \xE2\x86\x92 b"}, "Diversify { alternative_approach: \"a \xE2\x86\x92 b\" }"},
      {Isolate{IsolationLevel::FullSandbox, "r"}, R"(Isolate { level: FullSandbox, reason: "r" })"},
      {Isolate{IsolationLevel::ToolRestrict, "r"}, R"(Isolate { level: ToolRestrict, reason: "r" })"},
      {CircuitBreak{"r"}, R"(CircuitBreak { reason: "r" })"},
      {Replace{"ctx", std::nullopt}, R"(Replace { context_summary: "ctx", new_model: None })"},
      {Replace{"ctx", "claude-opus-4-8"}, R"(Replace { context_summary: "ctx", new_model: Some("claude-opus-4-8") })"},
      {Degrade{DegradeLevel::Mild}, "Degrade { level: Mild }"},
      {Degrade{DegradeLevel::Severe}, "Degrade { level: Severe }"},
      {Quarantine{"q\"\\\n"}, R"(Quarantine { reason: "q\"\\\n" })"},
      {Nudge{"\x1b", "\xC3\xA9\xE4\xB8\xAD"}, "Nudge { message: \"\\u{1b}\", reason: \"\xC3\xA9\xE4\xB8\xAD\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.debug_text(), c.text);
    // Each clone must compare equal to its action.
    EXPECT_EQ(c.action.clone(), c.action) << c.text;
  }
}

// The nested action is printed inline in the result's text. For the confidence reals, 1.0 keeps
// its ".0", 0.00009 prints as 9e-5 while 0.0001 prints plainly, NaN prints as NaN, and the sign of
// -0.0 is kept.
TEST(InterventionDebug, StrategyResultNestsTheAction) {
  StrategyResult result{"fork", actions::Fork{2, {"implement", "verify"}}, 18, "split", 0.7};
  EXPECT_EQ(result.debug_text(),
            R"(StrategyResult { strategy_name: "fork", intervention: Fork { count: 2, subtasks: ["implement", "verify"] }, priority: 18, reasoning: "split", confidence: 0.7 })");
  struct Case {
    double confidence;
    const char* text;
  } reals[] = {{1.0, "1.0"}, {0.00009, "9e-5"}, {0.0001, "0.0001"}, {std::nan(""), "NaN"}, {-0.0, "-0.0"}};
  for (const auto& c : reals) {
    StrategyResult r{"nudge", actions::Resume{}, 10, "", c.confidence};
    EXPECT_EQ(r.debug_text(), std::string(R"(StrategyResult { strategy_name: "nudge", intervention: Resume, priority: 10, reasoning: "", confidence: )") +
                                  c.text + " }")
        << c.text;
  }
}

// Severities compare in the order Info, Warning, Error, Critical.
TEST(InterventionDebug, EnumerationAndSeverityNames) {
  EXPECT_EQ(enum_name(CompactionLayer::Budget), "Budget");
  EXPECT_EQ(enum_name(CompactionLayer::Snip), "Snip");
  EXPECT_EQ(enum_name(CompactionLayer::Autocompact), "Autocompact");
  EXPECT_EQ(enum_name(IsolationLevel::ContextRestrict), "ContextRestrict");
  EXPECT_EQ(enum_name(DegradeLevel::Moderate), "Moderate");
  EXPECT_EQ(severity_name(Severity::Info), "Info");
  EXPECT_EQ(severity_name(Severity::Warning), "Warning");
  EXPECT_EQ(severity_name(Severity::Error), "Error");
  EXPECT_EQ(severity_name(Severity::Critical), "Critical");
  EXPECT_LT(Severity::Info, Severity::Warning);
  EXPECT_LT(Severity::Error, Severity::Critical);
}

// Each evidence kind names its detector by a lowercase key with underscores, whatever values it
// holds.
TEST(DetectionEvidence, NamesTheDetectorThatMakesIt) {
  EXPECT_EQ(evidence_detector_key(evidence::Loop{"read", 4}), "loop");
  EXPECT_EQ(evidence_detector_key(evidence::StaleContext{"n/a", 0.9, 0}), "stale_context");
  EXPECT_EQ(evidence_detector_key(evidence::SecretLeak{"x"}), "secret_leak");
  EXPECT_EQ(evidence_detector_key(evidence::ModelMismatch{}), "model_mismatch");
  EXPECT_EQ(evidence_detector_key(evidence::ComplianceGap{"gap"}), "compliance_gap");
}

// A struct finished without any fields prints its name alone, with no braces.
TEST(DebugStruct, RecordWithoutFieldsIsItsBareName) {
  std::string out;
  debug::Struct s(out, "Empty");
  s.finish();
  EXPECT_EQ(out, "Empty");
}

}  // namespace
}  // namespace morva
