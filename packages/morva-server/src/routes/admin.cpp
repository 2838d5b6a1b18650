// API keys and quotas. A key is shown whole only in the answer that creates
// it; listings show a masked form and an id to revoke by. A creation beyond
// the store's bounds is refused with 400. Nothing checks a key and nothing
// counts against a quota.
#include "views/admin.h"
#include "routes/routes.h"

namespace morva::server {

namespace {
Reply<Json> create_api_key(JsonBody body);
Json list_api_keys();
Json revoke_api_key(PathText id);
Json get_quotas();
Json update_quotas(JsonBody body);
}  // namespace

void add_admin_routes(Router& router) {
  router.post("/api/v1/admin/keys", create_api_key);
  router.get("/api/v1/admin/keys", list_api_keys);
  router.del("/api/v1/admin/keys/{id}", revoke_api_key);
  router.get("/api/v1/admin/quotas", get_quotas);
  router.put("/api/v1/admin/quotas", update_quotas);
}

namespace {

Reply<Json> create_api_key(JsonBody body) {
  auto made = make_api_key(body.value);
  if (!made) return reject(400, made.error());
  Json shown = made->to_json();
  if (auto kept = ApiKeyStore::instance().insert(std::move(made->record)); !kept) return reject(400, kept.error());
  return Json::object({{"created", true}, {"key", std::move(shown)}});
}

Json list_api_keys() {
  Json keys = Json::array();
  for (const ApiKeyRecord& record : ApiKeyStore::instance().list()) keys.push_back(record.to_json());
  const std::size_t total = keys.size();
  return Json::object({{"keys", std::move(keys)}, {"total", total}});
}

// By the record's id, or by the whole key; the answer echoes the path either
// way.
Json revoke_api_key(PathText id) {
  ApiKeyStore::instance().revoke(id.text);
  return Json::object({{"revoked", std::move(id.text)}});
}

Json get_quotas() { return quotas_json(); }
Json update_quotas(JsonBody body) { return quotas_updated_json(std::move(body.value)); }

}  // namespace

}  // namespace morva::server
