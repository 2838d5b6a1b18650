// The compliance routes: the frameworks, a report for a framework and a
// checklist of controls, all from the fixed catalogue in views/compliance.h.
#include "routes/routes.h"
#include "views/compliance.h"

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

}  // namespace morva::server
