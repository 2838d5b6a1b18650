// Cloud deployment targets: a fixed provider list and calls that echo their
// input. No credential is read or kept (a configure body may carry one: only
// "region" is read), no connection is made and nothing is deployed.
#include "base/json_reads.h"
#include "routes/routes.h"

namespace morva::server {

namespace {
Json list_cloud_providers();
Json configure_cloud_provider(PathText provider, JsonBody body);
Json get_cloud_provider_status(PathText provider);
Json deploy_to_cloud(JsonBody body);
}  // namespace

void add_cloud_routes(Router& router) {
  router.get("/api/v1/cloud/providers", list_cloud_providers);
  router.post("/api/v1/cloud/providers/{provider}/configure", configure_cloud_provider);
  router.get("/api/v1/cloud/providers/{provider}/status", get_cloud_provider_status);
  router.post("/api/v1/cloud/deploy", deploy_to_cloud);
}

namespace {

Json list_cloud_providers() {
  auto provider = [](const char* name, std::vector<std::string> regions) {
    return Json::object({{"name", name}, {"regions", std::move(regions)}, {"status", "not_configured"}});
  };
  return Json::object(
      {{"providers",
        Json::array({provider("aws", {"us-east-1", "us-west-2", "eu-west-1", "ap-southeast-1"}),
                     provider("azure", {"eastus", "westeurope", "southeastasia"}),
                     provider("gcp", {"us-central1", "europe-west1", "asia-east1"})})}});
}

Json configure_cloud_provider(PathText provider, JsonBody body) {
  auto region = owned_text_of(body.value, "region");
  return Json::object({{"configured", std::move(provider.text)},
                       {"region", region ? Json(*region) : Json(nullptr)},
                       {"status", "ok"}});
}

Json get_cloud_provider_status(PathText provider) {
  return Json::object(
      {{"connected", false}, {"provider", std::move(provider.text)}, {"status", "configured"}});
}

Json deploy_to_cloud(JsonBody body) {
  return Json::object({{"deployed", true},
                       {"message", "Deployment initiated"},
                       {"provider", text_or(body.value, "provider", "aws")}});
}

}  // namespace

}  // namespace morva::server
