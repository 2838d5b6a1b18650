// API keys: made, listed and revoked, and checked by nothing.
//
// A key is shown once, in the answer that creates it. The store keeps its
// SHA-256 and a masked form; listings show the masked form and a separate
// random id, which is what a client revokes by, so no listing can hand out a
// key again and revoking need not put a secret in a URL. Revoking by the full
// key works too.
//
// One store per process, created at first use and kept across server runs in
// that process; never saved. It holds at most kMaxApiKeys records of bounded
// texts, so no client can grow it without end. Its mutex is held only to
// insert, remove or copy records.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva::server {

// Keys are made by hand, one per client or pipeline; the cap only stops a
// client that creates them in a loop.
inline constexpr std::size_t kMaxApiKeys = 256;
// A name is a label for a person to read.
inline constexpr std::size_t kMaxApiKeyNameBytes = 256;
// Scopes are short words ("read", "sessions:write") and a key has a few.
// With the other bounds, 256 full records stay near 1 MB.
inline constexpr std::size_t kMaxApiKeyScopes = 32;
inline constexpr std::size_t kMaxApiKeyScopeBytes = 64;

struct ApiKeyRecord {
  std::string id;          // a v4 UUID, unrelated to the key
  std::string key_sha256;  // hex digest of the whole key text
  std::string masked_key;  // "mk_..." and the key's last 4 digits
  std::string name;
  std::vector<std::string> scopes;
  std::string created_at;

  // {created_at, id, masked_key, name, scopes}: no key.
  Json to_json() const;
};

struct NewApiKey {
  ApiKeyRecord record;
  std::string key;

  // {created_at, id, key, name, scopes}: the only place the key appears.
  Json to_json() const;
};

// "mk_" and the 32 hexadecimal digits of a new v4 UUID.
std::string new_api_key_text();

// A new key for the body's `name` (a text, else "default") and the text
// elements of its `scopes` array; refused with the reason when the name or
// the scopes pass their bounds.
Result<NewApiKey, std::string> make_api_key(const Json& body);

class ApiKeyStore {
 public:
  static ApiKeyStore& instance();

  // Refused with the reason, adding nothing, when the store is full.
  Result<Unit, std::string> insert(ApiKeyRecord record);
  std::vector<ApiKeyRecord> list() const;
  // Removes the record whose id is `text`, or whose key is `text`; answers
  // how many went (0 or 1).
  std::size_t revoke(std::string_view text);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ApiKeyRecord> by_id_;
};

// The fixed quota rows, and the answer of a quota update, which stores
// nothing and echoes the body.
Json quotas_json();
Json quotas_updated_json(Json body);

}  // namespace morva::server
