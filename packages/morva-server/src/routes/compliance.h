// The compliance routes' answers, built from the catalogue in
// views/compliance.h, the request and the clock. No session is looked up:
// the session id in a report is whatever the query said.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "http/router.h"
#include "views/compliance.h"

namespace morva::server {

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
