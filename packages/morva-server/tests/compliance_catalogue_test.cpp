// The compliance catalogue and the report and checklist answers, without a
// socket. The golden text below was written by hand from the control tables:
// it catches a changed letter in any of the long texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/model/timestamp.h"
#include "views/compliance.h"

namespace morva::server {
namespace {

// The compact text puts keys in alphabetical order (auto_detectable, id, morva_feature,
// requirement), so any change in key order, spacing or wording of a control fails the byte
// comparison.
constexpr const char* kSoc2Golden =
    R"([{"auto_detectable":true,"id":"SOC2.Security.1","morva_feature":"RBAC (Admin/Editor/Viewer/Auditor) + SSO","requirement":"Logical and physical access controls"},)"
    R"({"auto_detectable":true,"id":"SOC2.Security.2","morva_feature":"16 detectors + PagerDuty/Slack/Discord alerts","requirement":"System monitoring and alerting"},)"
    R"({"auto_detectable":true,"id":"SOC2.Availability.1","morva_feature":"Health score + reliability watcher tracks uptime","requirement":"System availability monitoring"},)"
    R"({"auto_detectable":true,"id":"SOC2.Confidentiality.1","morva_feature":"KMS-encrypted audit trail + TLS everywhere","requirement":"Encryption at rest and in transit"}])";

// Only A14.4 has auto_detectable false, and ReportPerFramework depends on that: it is the one EU
// result that does not pass.
constexpr const char* kArticle14Golden =
    R"([{"auto_detectable":true,"id":"A14.1","morva_feature":"Human gate with pause/approve/reject/override","requirement":"Human operators can intervene at any point"},)"
    R"({"auto_detectable":true,"id":"A14.2","morva_feature":"Health score + intervention feed show harness activity","requirement":"Clear indicators when AI is operating autonomously"},)"
    R"({"auto_detectable":true,"id":"A14.3","morva_feature":"OverrideAction in human gate state machine","requirement":"Ability to override AI decisions"},)"
    R"({"auto_detectable":false,"id":"A14.4","morva_feature":"Audit explainer + session replay for training","requirement":"Training for human operators"}])";

// The two middle pieces use the j delimiter because their text ends in ")" before a quote, as in
// "limit)\"", which would close a plain R"( string early.
constexpr const char* kArticle15Golden =
    R"([{"auto_detectable":true,"id":"A15.1","morva_feature":"Immutable append-only audit trail with hash chain","requirement":"Complete logs of AI system operation"},)"
    R"j({"auto_detectable":true,"id":"A15.2","morva_feature":"Configurable retention policies (days/storage limit)","requirement":"Records retained for appropriate period"},)j"
    R"j({"auto_detectable":true,"id":"A15.3","morva_feature":"Export to PDF/JSON/CSV. SIEM streaming (Splunk, Elastic)","requirement":"Logs available for regulatory inspection"},)j"
    R"({"auto_detectable":true,"id":"A15.4","morva_feature":"SHA-256 hash chain + optional ed25519 signing","requirement":"Tamper-proof audit trail"}])";

const Timestamp kNow = Timestamp::from_civil(2026, 3, 4, 5, 6, 7, 123'000'000);

// Report results wrap each control under "check", so passing that name reads the id one level
// down; without it the id is read from the item itself.
std::vector<std::string> ids_of(const Json& list, const char* nested = nullptr) {
  std::vector<std::string> ids;
  for (const Json& item : list) ids.push_back((nested ? item.at(nested) : item).at("id").get<std::string>());
  return ids;
}

// The order of ids is checked, not just the set: kEu is the article 14 list followed by the
// article 15 list.
const std::vector<std::string> kA14 = {"A14.1", "A14.2", "A14.3", "A14.4"};
const std::vector<std::string> kA15 = {"A15.1", "A15.2", "A15.3", "A15.4"};
const std::vector<std::string> kEu = {"A14.1", "A14.2", "A14.3", "A14.4",
                                      "A15.1", "A15.2", "A15.3", "A15.4"};
const std::vector<std::string> kSoc2 = {"SOC2.Security.1", "SOC2.Security.2", "SOC2.Availability.1",
                                        "SOC2.Confidentiality.1"};

// The twelve controls are four per table across three tables; the evidence table's size is pinned
// at 55 so that adding or removing an entry is noticed.
TEST(ComplianceCatalogue, TheTwelveControlsByteForByte) {
  EXPECT_EQ(to_json_compact(checks_to_json(soc2_controls())), kSoc2Golden);
  EXPECT_EQ(to_json_compact(checks_to_json(eu_ai_act_article14_controls())), kArticle14Golden);
  EXPECT_EQ(to_json_compact(checks_to_json(eu_ai_act_article15_controls())), kArticle15Golden);
  EXPECT_EQ(kComplianceEvidence.size(), 55u);
}

// EuAiAct fails overall only because A14.4 is not auto-detectable. Frameworks with no controls
// give an empty checks array and still count as compliant.
TEST(ComplianceCatalogue, ReportPerFramework) {
  struct Case {
    ComplianceFramework framework;
    const char* name;
    std::vector<std::string> ids;
    std::vector<bool> passed;
    bool overall_compliant;
  } cases[] = {
      {ComplianceFramework::EuAiAct, "EuAiAct", kEu,
       {true, true, true, false, true, true, true, true}, false},
      {ComplianceFramework::Soc2Type2, "Soc2Type2", kSoc2, {true, true, true, true}, true},
      {ComplianceFramework::Iso27001, "Iso27001", {}, {}, true},
      {ComplianceFramework::Gdpr, "Gdpr", {}, {}, true},
      {ComplianceFramework::Hipaa, "Hipaa", {}, {}, true},
      {ComplianceFramework::PciDss, "PciDss", {}, {}, true},
  };
  for (const auto& c : cases) {
    Json report = build_compliance_report(c.framework, "s-1", kNow).to_json();
    EXPECT_EQ(report["framework"], c.name);
    EXPECT_EQ(ids_of(report["checks"], "check"), c.ids) << c.name;
    ASSERT_TRUE(report["checks"].is_array()) << c.name;
    std::vector<bool> passed;
    for (const Json& result : report["checks"]) {
      passed.push_back(result.at("passed").get<bool>());
      // A result passes exactly when its control is marked auto-detectable; nothing else feeds
      // into "passed".
      EXPECT_EQ(result.at("passed"), result.at("check").at("auto_detectable")) << c.name;
      EXPECT_EQ(result.at("evidence"), "Morva audit trail automatically captures this evidence.")
          << c.name;
      EXPECT_TRUE(result.at("auditor_notes").is_null()) << c.name;
      // Exactly four keys per result (auditor_notes, check, evidence, passed) and five per report,
      // so an added field breaks these counts.
      EXPECT_EQ(result.size(), 4u) << c.name;
    }
    EXPECT_EQ(passed, c.passed) << c.name;
    EXPECT_EQ(report["overall_compliant"], c.overall_compliant) << c.name;
    EXPECT_EQ(report["session_id"], "s-1") << c.name;
    EXPECT_EQ(report.size(), 5u) << c.name;
  }
}

// The first SOC 2 result is compared whole, keys in alphabetical order, with auditor_notes written
// as null rather than left out.
TEST(ComplianceCatalogue, OneReportResultWrittenWhole) {
  ComplianceReport report = build_compliance_report(ComplianceFramework::Soc2Type2, "", kNow);
  EXPECT_EQ(to_json_compact(report.checks.front().to_json()),
            R"({"auditor_notes":null,"check":{"auto_detectable":true,"id":"SOC2.Security.1",)"
            R"("morva_feature":"RBAC (Admin/Editor/Viewer/Auditor) + SSO","requirement":)"
            R"("Logical and physical access controls"},"evidence":)"
            R"("Morva audit trail automatically captures this evidence.","passed":true})");
  EXPECT_EQ(report.to_json()["generated_at"], "2026-03-04T05:06:07.123+00:00");
  // An empty id is the caller's text, not a missing one.
  EXPECT_EQ(report.to_json()["session_id"], "");
}

// The same framework and session at two times must give identical reports once generated_at is
// removed. Each time must also parse as RFC 3339 and end in "+00:00", even when taken from the
// clock.
TEST(ComplianceCatalogue, ReportsDifferOnlyInTheirTime) {
  Json first = build_compliance_report(ComplianceFramework::EuAiAct, "abc", kNow).to_json();
  Json second = build_compliance_report(ComplianceFramework::EuAiAct, "abc", Timestamp::now()).to_json();
  EXPECT_NE(first["generated_at"], second["generated_at"]);
  for (const Json& report : {first, second}) {
    std::string text = report["generated_at"].get<std::string>();
    EXPECT_TRUE(parse_rfc3339(text).ok()) << text;
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
  }
  first.erase("generated_at");
  second.erase("generated_at");
  EXPECT_EQ(first, second);
}

// Editing, then clearing, the vectors returned by one call must not change what later calls
// return. Each call's records are therefore the caller's own, and the tables behind them stay as
// the goldens show.
TEST(ComplianceCatalogue, ChangingOneCallsRecordsLeavesTheNextIntact) {
  std::vector<ComplianceCheck> taken = eu_ai_act_article14_controls();
  taken[0].id = "changed";
  taken[3].auto_detectable = true;
  taken.clear();
  std::vector<ComplianceCheckResult> results = checks_to_results(soc2_controls());
  results[0].check.requirement.clear();
  results[0].passed = false;
  EXPECT_EQ(to_json_compact(checks_to_json(eu_ai_act_article14_controls())), kArticle14Golden);
  EXPECT_EQ(to_json_compact(checks_to_json(soc2_controls())), kSoc2Golden);
  EXPECT_TRUE(build_compliance_report(ComplianceFramework::Soc2Type2, "", kNow).overall_compliant);
}

// The bool selects the route: false gives the get column, true gives post. Only lowercase "soc2"
// and exact "Soc2Type2" pick SOC 2 on both routes. Other exact names such as "Gdpr" are honoured
// only on the post route, and the get route falls back to EuAiAct. Absent, empty, wrongly cased or
// space-padded values give EuAiAct on both.
TEST(ComplianceAnswers, FrameworkTextsOfTheTwoReportRoutes) {
  struct Case {
    std::optional<std::string> framework;
    const char* get;
    const char* post;
  } cases[] = {
      {std::nullopt, "EuAiAct", "EuAiAct"}, {"", "EuAiAct", "EuAiAct"},
      {"EuAiAct", "EuAiAct", "EuAiAct"},    {"soc2", "Soc2Type2", "Soc2Type2"},
      {"Soc2Type2", "Soc2Type2", "Soc2Type2"}, {"Iso27001", "EuAiAct", "Iso27001"},
      {"Gdpr", "EuAiAct", "Gdpr"},          {"Hipaa", "EuAiAct", "Hipaa"},
      {"PciDss", "EuAiAct", "PciDss"},      {"SOC2", "EuAiAct", "EuAiAct"},
      {"Soc2", "EuAiAct", "EuAiAct"},       {"soc2 ", "EuAiAct", "EuAiAct"},
      {"gdpr", "EuAiAct", "EuAiAct"},
  };
  for (const auto& c : cases) {
    ComplianceQuery query{c.framework, std::nullopt};
    std::string name = c.framework.value_or("<absent>");
    EXPECT_EQ(compliance_report_json(query, false, kNow)["framework"], c.get) << name;
    EXPECT_EQ(compliance_report_json(query, true, kNow)["framework"], c.post) << name;
  }
}

// An absent id is written as "unknown", but an empty one stays empty, so a given "unknown" cannot
// be told from an absent id in the output.
TEST(ComplianceAnswers, SessionIdAbsentEmptyOrGiven) {
  struct Case {
    std::optional<std::string> session_id;
    const char* written;
  } cases[] = {{std::nullopt, "unknown"}, {"", ""}, {"a b", "a b"}, {"unknown", "unknown"}};
  for (const auto& c : cases) {
    ComplianceQuery query{std::nullopt, c.session_id};
    EXPECT_EQ(compliance_report_json(query, false, kNow)["session_id"], c.written);
    EXPECT_EQ(compliance_report_json(query, true, kNow)["session_id"], c.written);
  }
}

// "A14" and "EuAiAct-14" select article 14, "A15" and "EuAiAct-15" article 15, and "soc2" and
// "Soc2Type2" SOC 2. Every other value, including "a14", "A14 ", empty and other framework names,
// yields the full EU list, as absence does.
TEST(ComplianceAnswers, ChecklistByFrameworkValue) {
  struct Case {
    std::optional<std::string> framework;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, kEu},  {"A14", kA14},         {"EuAiAct-14", kA14}, {"A15", kA15},
      {"EuAiAct-15", kA15}, {"soc2", kSoc2},       {"Soc2Type2", kSoc2}, {"a14", kEu},
      {"EuAiAct", kEu},     {"Iso27001", kEu},     {"", kEu},            {"A14 ", kEu},
  };
  for (const auto& c : cases) {
    // checklist_controls takes a pointer, so an absent optional becomes nullptr and a present one
    // points at its string.
    const std::string* framework = c.framework ? &*c.framework : nullptr;
    Json list = checks_to_json(checklist_controls(framework));
    EXPECT_EQ(ids_of(list), c.ids) << c.framework.value_or("<absent>");
  }
}

// The order of the frameworks is fixed, and each entry carries one extra field: articles for the
// EU entry, criteria for SOC 2, and a description for the other four.
TEST(ComplianceAnswers, FrameworksList) {
  EXPECT_EQ(
      to_json_compact(frameworks_json()),
      R"({"frameworks":[)"
      R"({"articles":["Article 14 - Human Oversight","Article 15 - Record-Keeping"],"id":"EuAiAct","name":"EU AI Act"},)"
      R"({"criteria":["Security","Availability","Confidentiality"],"id":"Soc2Type2","name":"SOC 2 Type II"},)"
      R"({"description":"Information Security Management","id":"Iso27001","name":"ISO 27001"},)"
      R"({"description":"General Data Protection Regulation","id":"Gdpr","name":"GDPR"},)"
      R"({"description":"Health Insurance Portability and Accountability Act","id":"Hipaa","name":"HIPAA"},)"
      R"({"description":"Payment Card Industry Data Security Standard","id":"PciDss","name":"PCI DSS"}]})");
}

}  // namespace
}  // namespace morva::server
