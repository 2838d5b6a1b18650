#include "routes/compliance.h"

#include <utility>

#include "routes/routes.h"

namespace morva::server {
namespace {

Json list_frameworks();
Json compliance_report(Query<ComplianceQuery> query);
Json compliance_report_post(Query<ComplianceQuery> query);
Json compliance_checklist(QueryMap query);

}  // namespace

void add_compliance_routes(Router& router) {
  router.get("/api/v1/compliance/frameworks", list_frameworks);
  router.get("/api/v1/compliance/report", compliance_report);
  router.post("/api/v1/compliance/report", compliance_report_post);
  router.get("/api/v1/compliance/checklist", compliance_checklist);
}

namespace {

Json list_frameworks() { return frameworks_json(); }

Json compliance_report(Query<ComplianceQuery> query) {
  return compliance_report_json(query.value, false, Timestamp::now());
}

// Takes no body: the framework comes from the query string only, whatever a
// body says.
Json compliance_report_post(Query<ComplianceQuery> query) {
  return compliance_report_json(query.value, true, Timestamp::now());
}

Json compliance_checklist(QueryMap query) {
  return checks_to_json(checklist_controls(query.find("framework")));
}

}  // namespace

ComplianceFramework framework_for_get(std::string_view text) {
  if (text == "soc2" || text == "Soc2Type2") return ComplianceFramework::Soc2Type2;
  return ComplianceFramework::EuAiAct;
}

ComplianceFramework framework_for_post(std::string_view text) {
  if (text == "Iso27001") return ComplianceFramework::Iso27001;
  if (text == "Gdpr") return ComplianceFramework::Gdpr;
  if (text == "Hipaa") return ComplianceFramework::Hipaa;
  if (text == "PciDss") return ComplianceFramework::PciDss;
  return framework_for_get(text);
}

Json compliance_report_json(const ComplianceQuery& query, bool post, Timestamp now) {
  std::string_view text = query.framework ? std::string_view(*query.framework) : "EuAiAct";
  ComplianceFramework framework = post ? framework_for_post(text) : framework_for_get(text);
  return build_compliance_report(framework, query.session_id.value_or("unknown"), now).to_json();
}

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
