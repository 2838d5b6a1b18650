/*
 * Builds compliance reports and control lists from fixed control tables. build copies a table into
 * owning ComplianceCheck values, checks_to_results turns each check into a result that passes
 * exactly when it is auto-detectable, and build_compliance_report picks the tables for a framework
 * and marks the report compliant only when every result passed. GET and POST read the framework
 * name differently: GET knows only the two SOC 2 spellings and otherwise falls back to the EU AI
 * Act, while POST also accepts the four frameworks that have no table, whose reports come out
 * empty and therefore compliant. Each to_json writes its members in ascending key order.
 */
#include "views/compliance.h"

#include <array>
#include <utility>

namespace morva::server {
namespace {

// Views of literals held in constexpr tables; build copies them into strings, so the checks do not
// depend on these views.
struct ControlRow {
  std::string_view id;
  std::string_view requirement;
  std::string_view morva_feature;
  bool auto_detectable;
};

// The texts describe features the server does not have (roles, single sign-on,
// a hash-chained trail, PDF/CSV export, SIEM streaming); they are the
// catalogue's claims, reported as they stand.
constexpr std::array kSoc2Rows{
    ControlRow{"SOC2.Security.1", "Logical and physical access controls",
               "RBAC (Admin/Editor/Viewer/Auditor) + SSO", true},
    ControlRow{"SOC2.Security.2", "System monitoring and alerting",
               "16 detectors + PagerDuty/Slack/Discord alerts", true},
    ControlRow{"SOC2.Availability.1", "System availability monitoring",
               "Health score + reliability watcher tracks uptime", true},
    ControlRow{"SOC2.Confidentiality.1", "Encryption at rest and in transit",
               "KMS-encrypted audit trail + TLS everywhere", true},
};

// Article 14 and Article 15 together form the EU AI Act report, eight controls in all.
constexpr std::array kArticle14Rows{
    ControlRow{"A14.1", "Human operators can intervene at any point",
               "Human gate with pause/approve/reject/override", true},
    ControlRow{"A14.2", "Clear indicators when AI is operating autonomously",
               "Health score + intervention feed show harness activity", true},
    ControlRow{"A14.3", "Ability to override AI decisions", "OverrideAction in human gate state machine",
               true},
    // The one control that needs a human auditor, so every EU AI Act report fails.
    ControlRow{"A14.4", "Training for human operators", "Audit explainer + session replay for training",
               false},
};

constexpr std::array kArticle15Rows{
    ControlRow{"A15.1", "Complete logs of AI system operation",
               "Immutable append-only audit trail with hash chain", true},
    ControlRow{"A15.2", "Records retained for appropriate period",
               "Configurable retention policies (days/storage limit)", true},
    ControlRow{"A15.3", "Logs available for regulatory inspection",
               "Export to PDF/JSON/CSV. SIEM streaming (Splunk, Elastic)", true},
    ControlRow{"A15.4", "Tamper-proof audit trail", "SHA-256 hash chain + optional ed25519 signing", true},
};

// N comes from the array's type, so the reserve matches the table's length.
template <std::size_t N>
std::vector<ComplianceCheck> build(const std::array<ControlRow, N>& rows) {
  std::vector<ComplianceCheck> checks;
  checks.reserve(N);
  for (const ControlRow& row : rows) {
    checks.push_back(ComplianceCheck{std::string(row.id), std::string(row.requirement),
                                     std::string(row.morva_feature), row.auto_detectable});
  }
  return checks;
}

// A missing text becomes JSON null rather than an absent member, so the key is always present.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Each name is accepted back by framework_for_post, directly or through the GET fallback for
// "EuAiAct" and "Soc2Type2"; the final return covers a value outside the enum.
std::string_view compliance_framework_name(ComplianceFramework framework) {
  switch (framework) {
    case ComplianceFramework::EuAiAct: return "EuAiAct";
    case ComplianceFramework::Soc2Type2: return "Soc2Type2";
    case ComplianceFramework::Iso27001: return "Iso27001";
    case ComplianceFramework::Gdpr: return "Gdpr";
    case ComplianceFramework::Hipaa: return "Hipaa";
    case ComplianceFramework::PciDss: return "PciDss";
  }
  return "EuAiAct";
}

Json compliance_framework_to_json(ComplianceFramework framework) {
  return Json(std::string(compliance_framework_name(framework)));
}

// Keys are written in ascending order: auto_detectable, id, morva_feature, requirement.
Json ComplianceCheck::to_json() const {
  Json out = Json::object();
  out["auto_detectable"] = auto_detectable;
  out["id"] = id;
  out["morva_feature"] = morva_feature;
  out["requirement"] = requirement;
  return out;
}

// When built by checks_to_results, auditor_notes is always null and evidence always holds
// kComplianceEvidence.
Json ComplianceCheckResult::to_json() const {
  Json out = Json::object();
  out["auditor_notes"] = optional_text(auditor_notes);
  out["check"] = check.to_json();
  out["evidence"] = optional_text(evidence);
  out["passed"] = passed;
  return out;
}

Json ComplianceReport::to_json() const {
  Json results = Json::array();
  for (const ComplianceCheckResult& result : checks) results.push_back(result.to_json());
  Json out = Json::object();
  out["checks"] = std::move(results);
  out["framework"] = compliance_framework_to_json(framework);
  out["generated_at"] = generated_at;
  out["overall_compliant"] = overall_compliant;
  out["session_id"] = session_id;
  return out;
}

std::vector<ComplianceCheck> soc2_controls() { return build(kSoc2Rows); }
std::vector<ComplianceCheck> eu_ai_act_article14_controls() { return build(kArticle14Rows); }
std::vector<ComplianceCheck> eu_ai_act_article15_controls() { return build(kArticle15Rows); }

// A result passes exactly when its control is auto-detectable, so A14.4 fails and every other
// tabled control passes.
std::vector<ComplianceCheckResult> checks_to_results(std::vector<ComplianceCheck> checks) {
  std::vector<ComplianceCheckResult> results;
  results.reserve(checks.size());
  for (ComplianceCheck& check : checks) {
    bool passed = check.auto_detectable;
    results.push_back(ComplianceCheckResult{std::move(check), passed,
                                            std::string(kComplianceEvidence), std::nullopt});
  }
  return results;
}

// EuAiAct gives 8 controls with A14.4 failing, so it is not compliant; Soc2Type2 gives 4 passing
// controls, so it is compliant; the other four give no controls.
ComplianceReport build_compliance_report(ComplianceFramework framework, std::string session_id,
                                         Timestamp now) {
  std::vector<ComplianceCheck> controls;
  switch (framework) {
    case ComplianceFramework::EuAiAct: {
      controls = eu_ai_act_article14_controls();
      std::vector<ComplianceCheck> article15 = eu_ai_act_article15_controls();
      // The Article 15 checks are moved to the end, after the Article 14 ones.
      controls.insert(controls.end(), std::make_move_iterator(article15.begin()),
                      std::make_move_iterator(article15.end()));
      break;
    }
    case ComplianceFramework::Soc2Type2: controls = soc2_controls(); break;
    case ComplianceFramework::Iso27001:
    case ComplianceFramework::Gdpr:
    case ComplianceFramework::Hipaa:
    case ComplianceFramework::PciDss: break;
  }
  ComplianceReport report;
  report.framework = framework;
  report.session_id = std::move(session_id);
  report.generated_at = date_time_text(now);
  report.checks = checks_to_results(std::move(controls));
  // An empty list has no failed control, so it counts as compliant.
  report.overall_compliant = true;
  // One failed result is enough to clear the flag; for EuAiAct that result is always A14.4.
  for (const ComplianceCheckResult& result : report.checks) {
    if (!result.passed) report.overall_compliant = false;
  }
  return report;
}

Json checks_to_json(const std::vector<ComplianceCheck>& checks) {
  Json list = Json::array();
  for (const ComplianceCheck& check : checks) list.push_back(check.to_json());
  return list;
}

// Only "soc2" and "Soc2Type2" give SOC 2; any other text, including "Gdpr" or "", gives the EU AI
// Act.
ComplianceFramework framework_for_get(std::string_view text) {
  if (text == "soc2" || text == "Soc2Type2") return ComplianceFramework::Soc2Type2;
  return ComplianceFramework::EuAiAct;
}

// Matches are exact and case-sensitive: "gdpr" falls through to the GET rule and gives the EU AI
// Act.
ComplianceFramework framework_for_post(std::string_view text) {
  if (text == "Iso27001") return ComplianceFramework::Iso27001;
  if (text == "Gdpr") return ComplianceFramework::Gdpr;
  if (text == "Hipaa") return ComplianceFramework::Hipaa;
  if (text == "PciDss") return ComplianceFramework::PciDss;
  return framework_for_get(text);
}

Json compliance_report_json(const ComplianceQuery& query, bool post, Timestamp now) {
  // A missing framework reads as "EuAiAct", and a missing session id is reported as "unknown".
  std::string_view text = query.framework ? std::string_view(*query.framework) : "EuAiAct";
  ComplianceFramework framework = post ? framework_for_post(text) : framework_for_get(text);
  return build_compliance_report(framework, query.session_id.value_or("unknown"), now).to_json();
}

// A null or unmatched name, such as "Gdpr", gives both EU AI Act articles, eight controls.
std::vector<ComplianceCheck> checklist_controls(const std::string* framework) {
  if (framework) {
    if (*framework == "A14" || *framework == "EuAiAct-14") return eu_ai_act_article14_controls();
    if (*framework == "A15" || *framework == "EuAiAct-15") return eu_ai_act_article15_controls();
    if (*framework == "soc2" || *framework == "Soc2Type2") return soc2_controls();
  }
  std::vector<ComplianceCheck> both = eu_ai_act_article14_controls();
  for (ComplianceCheck& check : eu_ai_act_article15_controls()) both.push_back(std::move(check));
  return both;
}

// Each row's third member changes its key by framework: "articles", "criteria" or "description".
Json frameworks_json() {
  auto row = [](std::string_view id, std::string_view name, std::string_view key, Json third) {
    Json out = Json::object();
    out["id"] = std::string(id);
    out["name"] = std::string(name);
    out[std::string(key)] = std::move(third);
    return out;
  };
  Json rows = Json::array();
  rows.push_back(row("EuAiAct", "EU AI Act", "articles",
                     Json::array({"Article 14 - Human Oversight", "Article 15 - Record-Keeping"})));
  rows.push_back(row("Soc2Type2", "SOC 2 Type II", "criteria",
                     Json::array({"Security", "Availability", "Confidentiality"})));
  rows.push_back(row("Iso27001", "ISO 27001", "description", "Information Security Management"));
  rows.push_back(row("Gdpr", "GDPR", "description", "General Data Protection Regulation"));
  rows.push_back(row("Hipaa", "HIPAA", "description",
                     "Health Insurance Portability and Accountability Act"));
  rows.push_back(row("PciDss", "PCI DSS", "description",
                     "Payment Card Industry Data Security Standard"));
  return Json::object({{"frameworks", std::move(rows)}});
}

}  // namespace morva::server
