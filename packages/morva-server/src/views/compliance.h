// The compliance catalogue: three fixed control lists (twelve controls), the
// frameworks they belong to, the report that marks each control passed or
// not, and the compliance routes' answers built from them.
//
// Nothing here reads a session, a file or a setting: a control is "passed"
// exactly when it is marked auto-detectable in the table, whatever the server
// has seen, and the session id is copied into the report unchecked. Every call
// builds new records from constants, so callers may consume or change them
// freely. Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "http/router.h"

namespace morva::server {

enum class ComplianceFramework : std::uint8_t { EuAiAct, Soc2Type2, Iso27001, Gdpr, Hipaa, PciDss };

// The bare variant name: "EuAiAct", "Soc2Type2", "Iso27001", "Gdpr", "Hipaa", "PciDss".
std::string_view compliance_framework_name(ComplianceFramework framework);
Json compliance_framework_to_json(ComplianceFramework framework);

struct ComplianceCheck {
  std::string id;
  std::string requirement;
  std::string morva_feature;
  bool auto_detectable = false;

  // {auto_detectable, id, morva_feature, requirement}.
  Json to_json() const;
};

struct ComplianceCheckResult {
  ComplianceCheck check;
  bool passed = false;
  std::optional<std::string> evidence;
  std::optional<std::string> auditor_notes;

  // {auditor_notes, check, evidence, passed}; an absent text is null.
  Json to_json() const;
};

struct ComplianceReport {
  ComplianceFramework framework = ComplianceFramework::EuAiAct;
  std::string session_id;
  std::string generated_at;
  std::vector<ComplianceCheckResult> checks;
  bool overall_compliant = true;

  // {checks, framework, generated_at, overall_compliant, session_id}.
  Json to_json() const;
};

// The fixed evidence text of every built result.
inline constexpr std::string_view kComplianceEvidence =
    "Morva audit trail automatically captures this evidence.";

std::vector<ComplianceCheck> soc2_controls();
std::vector<ComplianceCheck> eu_ai_act_article14_controls();
std::vector<ComplianceCheck> eu_ai_act_article15_controls();

// One result per control, in order: `passed` copies `auto_detectable`, the
// fixed evidence text, no auditor notes.
std::vector<ComplianceCheckResult> checks_to_results(std::vector<ComplianceCheck> checks);

// EuAiAct: article 14 then article 15 (eight controls); Soc2Type2: the four
// SOC 2 controls; the four other frameworks: none, which counts as compliant.
// `generated_at` is `now` as date-time text ("+00:00").
ComplianceReport build_compliance_report(ComplianceFramework framework, std::string session_id,
                                         Timestamp now);

// Array of ComplianceCheck objects, in list order.
Json checks_to_json(const std::vector<ComplianceCheck>& checks);

// ---- Answers of the compliance routes ---------------------------------------
// Built from the catalogue above, the request and the clock given. No session
// is looked up: the session id in a report is whatever the query said.

// The query of both report routes; either key given twice is refused by the
// extraction layer.
struct ComplianceQuery {
  std::optional<std::string> framework;
  std::optional<std::string> session_id;

  static constexpr auto query_fields() {
    return std::array{QueryField<ComplianceQuery>{"framework", &ComplianceQuery::framework},
                      QueryField<ComplianceQuery>{"session_id", &ComplianceQuery::session_id}};
  }
};

// The report routes name frameworks by their whole text, case-sensitively.
// GET knows only "soc2" and "Soc2Type2"; POST also the four frameworks without
// controls. Every other text is the EU AI Act.
ComplianceFramework framework_for_get(std::string_view text);
ComplianceFramework framework_for_post(std::string_view text);

// A report for the query: framework text absent means "EuAiAct", session id
// absent means "unknown"; an empty value stays empty.
Json compliance_report_json(const ComplianceQuery& query, bool post, Timestamp now);

// "A14"/"EuAiAct-14": article 14; "A15"/"EuAiAct-15": article 15;
// "soc2"/"Soc2Type2": SOC 2; absent or anything else: article 14 then 15.
std::vector<ComplianceCheck> checklist_controls(const std::string* framework);

// {"frameworks": the six framework rows}.
Json frameworks_json();

}  // namespace morva::server
