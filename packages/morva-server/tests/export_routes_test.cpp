// The export and alerting answers, called as plain functions. The golden texts
// were written by hand from the target and channel tables.
#include <gtest/gtest.h>

#include <string>

#include "routes/export_routes.h"

namespace morva::server {
namespace {

constexpr const char* kConfigsGolden =
    R"({"configs":[)"
    R"({"batch_size":100,"enabled":false,"endpoint":"","flush_interval_secs":30,"target":"langfuse"},)"
    R"({"batch_size":100,"enabled":false,"endpoint":"","flush_interval_secs":30,"target":"wandb"},)"
    R"({"batch_size":100,"enabled":false,"endpoint":"","flush_interval_secs":30,"target":"opentelemetry"},)"
    R"({"batch_size":1,"enabled":false,"endpoint":"","flush_interval_secs":5,"target":"pagerduty"},)"
    R"({"batch_size":1,"enabled":false,"endpoint":"","flush_interval_secs":5,"target":"opsgenie"},)"
    R"({"batch_size":100,"enabled":false,"endpoint":"","flush_interval_secs":30,"target":"splunk"},)"
    R"({"batch_size":100,"enabled":false,"endpoint":"","flush_interval_secs":30,"target":"elasticsearch"},)"
    R"({"batch_size":100,"enabled":false,"endpoint":"","flush_interval_secs":30,"target":"datadog"},)"
    R"({"batch_size":1,"enabled":false,"endpoint":"","flush_interval_secs":5,"target":"slack"},)"
    R"({"batch_size":1,"enabled":false,"endpoint":"","flush_interval_secs":5,"target":"discord"}]})";

constexpr const char* kAlertingGolden =
    R"({"opsgenie":{"enabled":false,"routing_key":""},"pagerduty":{"enabled":false,"routing_key":""}})";

TEST(ExportRoutes, FixedListsStayFixedAfterUpdates) {
  EXPECT_EQ(to_json_compact(list_export_configs()), kConfigsGolden);
  EXPECT_EQ(to_json_compact(get_alerting()), kAlertingGolden);

  // The alerting update is accepted here, yet both goldens are checked again below: neither it nor
  // the refused config change may alter what the two lists return.
  update_alerting(JsonBody{Json::parse(R"({"pagerduty":{"enabled":true,"routing_key":"k"}})")});
  // update_export_config takes no body and answers 400 with a fixed error message, which is
  // checked exactly.
  Reply<Json> refused = update_export_config();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(to_json_compact(refused.error().body), R"({"error":"export configurations cannot be changed"})");

  EXPECT_EQ(to_json_compact(list_export_configs()), kConfigsGolden);
  EXPECT_EQ(to_json_compact(get_alerting()), kAlertingGolden);
}

TEST(ExportRoutes, TriggerTakesOnlyATextSessionId) {
  struct Case {
    const char* body;
    const char* exported;
  } cases[] = {
      {R"({"session_id":"abc"})", "abc"}, {R"({"session_id":""})", ""},
      {R"({})", ""},                      {R"({"session_id":5})", ""},
      {R"({"session_id":null})", ""},     {R"({"session_id":["abc"]})", ""},
      {R"([])", ""},                      {R"(["session_id","abc"])", ""},
      {"null", ""},                       {R"("abc")", ""},
  };
  // Only a JSON string under "session_id" is echoed as "exported". A number, null, an array, a
  // missing key or a body that is not an object all give "", just as an empty id does, and the
  // status is "queued" in every case.
  for (const auto& c : cases) {
    Json answer = trigger_export(JsonBody{Json::parse(c.body)});
    EXPECT_EQ(answer, Json::object({{"exported", c.exported}, {"status", "queued"}})) << c.body;
  }
}

TEST(ExportRoutes, AlertingEchoesAnyBody) {
  // The body is put under "alert_config" unchanged, whether it is an object, an array, a number, a
  // string, null or nested data with nulls inside.
  for (const char* body : {"{}", "[1,2]", "5", R"("x")", "null", R"({"a":{"b":[1,{"c":null}]}})"}) {
    Json value = Json::parse(body);
    EXPECT_EQ(update_alerting(JsonBody{value}), Json::object({{"alert_config", value}, {"updated", true}}))
        << body;
  }
}

TEST(ExportRoutes, TestAnswersNotConnectedForAnyTarget) {
  // The target is echoed back as given, even with a space, non-ASCII bytes or an empty name, and
  // each one is reported not connected.
  for (const char* target : {"slack", "anything", "a b", "\xE2\x9C\x93", ""}) {
    EXPECT_EQ(test_export_target(PathText{target}),
              Json::object({{"connected", false}, {"message", "API key not configured"}, {"target", target}}))
        << target;
  }
}

}  // namespace
}  // namespace morva::server
