// Sign-on and users for a server that runs in local mode: the read routes
// answer fixed data, the write routes echo their input. Nothing is stored,
// sent or verified, and no request is authenticated.
#include "base/json_reads.h"
#include "routes/routes.h"

namespace morva::server {

namespace {
Json get_sso_config();
Json update_sso_config(JsonBody body);
Json get_auth_status();
Json list_users();
Json invite_user(JsonBody body);
Json remove_user(PathText email);
Json test_sso_connection();
}  // namespace

void add_auth_routes(Router& router) {
  router.get("/api/v1/auth/config", get_sso_config);
  router.put("/api/v1/auth/config", update_sso_config);
  router.get("/api/v1/auth/status", get_auth_status);
  router.get("/api/v1/auth/users", list_users);
  router.post("/api/v1/auth/users", invite_user);
  router.del("/api/v1/auth/users/{email}", remove_user);
  router.post("/api/v1/auth/test", test_sso_connection);
}

namespace {

Json get_sso_config() {
  Json config = Json::object();
  config["jit_provisioning"] =
      Json::object({{"allowed_domains", nullptr}, {"default_role", "viewer"}, {"enabled", false}});
  config["mfa_required"] = false;
  config["providers"] = Json::array({"okta", "azure_ad", "google_workspace", "custom_oidc"});
  config["session_duration_hours"] = 24;
  config["sso"] = nullptr;
  return config;
}

Json update_sso_config(JsonBody body) {
  return Json::object({{"config", std::move(body.value)}, {"updated", true}});
}

Json get_auth_status() {
  return Json::object({{"authenticated", false},
                       {"message", "SSO not configured. Running in local mode."},
                       {"user", nullptr}});
}

Json list_users() { return Json::object({{"total", 0}, {"users", Json::array()}}); }

Json invite_user(JsonBody body) {
  return Json::object({{"invited", text_or(body.value, "email", "")}});
}

Json remove_user(PathText email) { return Json::object({{"removed", std::move(email.text)}}); }

// Takes no input: any body, with any content type or none, is left unread.
Json test_sso_connection() {
  return Json::object({{"connected", false}, {"message", "SSO not configured"}});
}

}  // namespace

}  // namespace morva::server
