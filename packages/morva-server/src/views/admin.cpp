/*
 * Makes API keys, keeps them in one process-wide map by id, and writes the admin answers.
 * make_api_key checks the body's name and scopes against the registry bounds, draws a random "mk_"
 * key, and keeps only its SHA-256 digest and a masked form ending in its last four characters. The
 * clear key goes out once, in NewApiKey's JSON. One mutex guards the store's map, and revoke
 * removes an entry matched by id or by key digest.
 */
#include "views/admin.h"

#include <utility>

#include "base/sha256.h"
#include "morva/model/timestamp.h"
#include "morva/model/uuid.h"
#include "views/registry_bounds.h"
#include "base/json_reads.h"

namespace morva::server {

namespace {
// Enough of the key to tell one's own keys apart, too little to guess it.
constexpr std::size_t kShownDigits = 4;
}  // namespace

Json ApiKeyRecord::to_json() const {
  Json value = Json::object();
  value["created_at"] = created_at;
  value["id"] = id;
  value["masked_key"] = masked_key;
  value["name"] = name;
  value["scopes"] = scopes;
  return value;
}

// This answer alone carries the clear key; neither answer carries the digest.
Json NewApiKey::to_json() const {
  Json value = Json::object();
  value["created_at"] = record.created_at;
  value["id"] = record.id;
  value["key"] = key;
  value["name"] = record.name;
  value["scopes"] = record.scopes;
  return value;
}

std::string new_api_key_text() { return "mk_" + Uuid::new_v4().to_simple(); }

Result<NewApiKey, std::string> make_api_key(const Json& body) {
  std::string name = text_or(body, "name", "default");
  std::vector<std::string> scopes = text_list_of(body, "scopes");
  if (auto refused = overlong_text("name", name, kMaxApiKeyNameBytes)) return std::move(*refused);
  if (auto refused = overlong_list("scopes", scopes, kMaxApiKeyScopes, kMaxApiKeyScopeBytes)) {
    return std::move(*refused);
  }
  NewApiKey made;
  made.key = new_api_key_text();
  ApiKeyRecord& record = made.record;
  record.id = Uuid::new_v4().to_string();
  record.key_sha256 = sha256_hex(made.key);
  // The fixed "mk_..." prefix plus the key's last kShownDigits characters; revoke matches the
  // digest above, never this text.
  record.masked_key = "mk_..." + made.key.substr(made.key.size() - kShownDigits);
  record.name = std::move(name);
  record.scopes = std::move(scopes);
  record.created_at = date_time_text(Timestamp::now());
  return made;
}

ApiKeyStore& ApiKeyStore::instance() {
  // Never destroyed: handlers may still run while the process exits.
  static auto* store = new ApiKeyStore();
  return *store;
}

Result<Unit, std::string> ApiKeyStore::insert(ApiKeyRecord record) {
  std::lock_guard lock(mutex_);
  // A full store still takes a record whose id is already in it: it replaces that one, so the
  // count stays at kMaxApiKeys.
  if (by_id_.size() >= kMaxApiKeys && !by_id_.contains(record.id)) return full_registry("API keys", kMaxApiKeys);
  std::string id = record.id;
  by_id_.insert_or_assign(std::move(id), std::move(record));
  return Unit{};
}

std::vector<ApiKeyRecord> ApiKeyStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ApiKeyRecord> records;
  records.reserve(by_id_.size());
  for (const auto& [id, record] : by_id_) records.push_back(record);
  return records;
}

// The text is compared both as an id and, hashed, as a clear key, so either revokes; returns how
// many went, 0 when nothing matched.
std::size_t ApiKeyStore::revoke(std::string_view text) {
  // Hashed before the lock: the digest of a long path text takes a while.
  const std::string digest = sha256_hex(text);
  std::lock_guard lock(mutex_);
  return std::erase_if(by_id_, [&](const auto& entry) {
    return entry.first == text || entry.second.key_sha256 == digest;
  });
}

Json quotas_answer() {
  // One quota entry; the limits are fixed and every current value is zero.
  auto row = [](const char* type, Json limit, Json current, bool hard) {
    return Json::object({{"current", std::move(current)}, {"is_hard_limit", hard},
                         {"limit", std::move(limit)}, {"type", type}});
  };
  return Json::object({{"quotas", Json::array({row("sessions_per_day", 100, 0, false),
                                               row("tokens_per_month", 10000000, 0, true),
                                               row("cost_per_month", 500.0, 0.0, true)})}});
}

// Echoes the body as given, without checking or storing it.
Json update_quotas_answer(Json body) {
  return Json::object({{"quotas", std::move(body)}, {"updated", true}});
}

}  // namespace morva::server
