// The MCP server registry and the API key store, on instances of their own
// (the process-wide ones belong to the server tests), and the start port rule.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "views/admin.h"
#include "views/mcp.h"

namespace morva::server {
namespace {

// Unparsable text is recorded as a failure, and a default Json is returned so the case still runs.
Json body(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// A registration the bounds accept.
McpServerConfig server_from(const Json& value) {
  // A refused body is reported with its compact JSON and the refusal text. An empty
  // McpServerConfig stands in so the calling loop keeps going.
  auto server = mcp_server_from_body(value);
  EXPECT_TRUE(server.ok()) << to_json_compact(value) << ": " << (server ? "" : server.error());
  return server ? server.value() : McpServerConfig{};
}

// Same pattern for make_api_key: a refusal is recorded and an empty NewApiKey returned.
NewApiKey key_from(const Json& value) {
  auto made = make_api_key(value);
  EXPECT_TRUE(made.ok()) << (made ? "" : made.error());
  return made ? made.value() : NewApiKey{};
}

// Why `value` is refused, or "accepted".
template <class T>
std::string outcome(const Result<T, std::string>& result) {
  // Turns a Result into one comparable string, so the tables can put successes and refusals in one
  // column.
  return result ? "accepted" : result.error();
}

// A non-negative JSON integer is taken modulo 65536: 70000 gives 4464, 65536 gives 0, and
// 18446744073709551615 gives 65535. Anything else falls back to 9100. That covers negatives,
// numbers in float form even when whole (8080.0, 1e3), strings, null, arrays, booleans, a missing
// member, a non-object body and an integer beyond 64 bits.
TEST(StartPort, NonNegativeIntegersModuloTheRange) {
  struct Case {
    const char* body;
    std::uint16_t port;
  };
  const Case cases[] = {
      {R"({"port":8080})", 8080},    {R"({"port":0})", 0},          {R"({"port":65535})", 65535},
      {R"({"port":65536})", 0},      {R"({"port":70000})", 4464},   {R"({"port":18446744073709551615})", 65535},
      {R"({"port":-1})", 9100},      {R"({"port":8080.5})", 9100},  {R"({"port":8080.0})", 9100},
      {R"({"port":1e3})", 9100},     {R"({"port":"8080"})", 9100},  {R"({"port":null})", 9100},
      {R"({"port":[]})", 9100},      {R"({"port":true})", 9100},    {R"({})", 9100},
      {R"([8080])", 9100},           {R"(8080)", 9100},             {R"({"port":18446744073709551616})", 9100},
  };
  for (const Case& c : cases) EXPECT_EQ(start_port_from_body(body(c.body)), c.port) << c.body;
}

// Missing members, or members that are not strings, take "unnamed", "stdio" and "". A body that is
// not an object acts like {}. Strings given explicitly are kept as they are, empty ones included,
// and the endpoint text is stored without being interpreted.
TEST(McpRegistry, DefaultsDuplicatesAndRemoval) {
  McpServerRegistry registry;
  EXPECT_TRUE(registry.list().empty());
  struct Case {
    const char* body;
    const char* listed;
  };
  const Case cases[] = {
      {"{}", R"({"endpoint":"","name":"unnamed","transport":"stdio"})"},
      {R"({"name":"A","transport":"sse","endpoint":"http://127.0.0.1:1/x"})",
       R"({"endpoint":"http://127.0.0.1:1/x","name":"A","transport":"sse"})"},
      {R"({"name":5,"transport":null,"endpoint":["x"]})", R"({"endpoint":"","name":"unnamed","transport":"stdio"})"},
      {R"({"name":"","transport":"","endpoint":"sh -c 'touch $HOME/x'"})",
       R"({"endpoint":"sh -c 'touch $HOME/x'","name":"","transport":""})"},
      {"[]", R"({"endpoint":"","name":"unnamed","transport":"stdio"})"},
      {R"("A")", R"({"endpoint":"","name":"unnamed","transport":"stdio"})"},
      {R"({"name":"A"})", R"({"endpoint":"","name":"A","transport":"stdio"})"},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    // add returns the registry's size after the insert, so the running count checks that each call
    // appended exactly one record.
    EXPECT_EQ(registry.add(server_from(body(c.body))).value(), ++count) << c.body;
    EXPECT_EQ(to_json_compact(registry.list().back().to_json()), c.listed);
  }
  // Removal matches the exact name and returns how many records went. Both "A" records go, a
  // repeat removes nothing, and "Unnamed" does not match "unnamed".
  EXPECT_EQ(registry.remove_named("A"), 2u);
  EXPECT_EQ(registry.remove_named("A"), 0u);
  EXPECT_EQ(registry.remove_named("Unnamed"), 0u);
  std::vector<std::string> names;
  for (const auto& server : registry.list()) names.push_back(server.name);
  // The five records left keep their insertion order.
  EXPECT_EQ(names, (std::vector<std::string>{"unnamed", "unnamed", "", "unnamed", "unnamed"}));
}

// 16 threads make 100 adds each, 1600 in all, with list calls mixed in. The sizes returned must be
// exactly 1 to kMaxMcpServers with none repeated, so no two successful adds see the same count.
// Every other attempt must be refused.
TEST(McpRegistry, ConcurrentRegistrationsCountOneByOneUpToTheCap) {
  McpServerRegistry registry;
  constexpr int kThreads = 16, kEach = 100;
  std::vector<std::vector<std::size_t>> counts(kThreads);
  std::vector<int> refused(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto count = registry.add({std::to_string(t) + "-" + std::to_string(i), "stdio", ""});
        if (count) {
          counts[t].push_back(*count);
        } else {
          ++refused[t];
        }
        if (i % 10 == 0) registry.list();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::size_t> all;
  for (const auto& mine : counts) all.insert(mine.begin(), mine.end());
  // A duplicate count would shrink the set below the cap, and a gap would fail the lowest or
  // highest check.
  EXPECT_EQ(all.size(), kMaxMcpServers);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), kMaxMcpServers);
  // Refusals must be the 1600 attempts minus the records accepted.
  EXPECT_EQ(std::accumulate(refused.begin(), refused.end(), std::size_t{0}), kThreads * kEach - kMaxMcpServers);
  EXPECT_EQ(registry.list().size(), kMaxMcpServers);
}

// At the cap the next add is refused with a text naming 256. Removing all records named "s"
// empties the registry, and the next add reports size 1.
TEST(McpRegistry, AFullRegistryRefusesUntilARecordLeaves) {
  McpServerRegistry registry;
  for (std::size_t i = 0; i < kMaxMcpServers; ++i) ASSERT_TRUE(registry.add({"s", "stdio", ""}).ok()) << i;
  EXPECT_EQ(outcome(registry.add({"one more", "stdio", ""})), "too many MCP servers: at most 256 are kept");
  EXPECT_EQ(registry.list().size(), kMaxMcpServers);
  EXPECT_EQ(registry.remove_named("s"), kMaxMcpServers);
  EXPECT_EQ(registry.add({"again", "stdio", ""}).value(), 1u);
}

// Bounds count bytes, not characters: 256 for name, 64 for transport and 4096 for endpoint, as the
// refusal texts show. wide_name is 255 'n' plus a two-byte character, 257 bytes in 256 characters,
// so it is refused. A value that is not a string is never measured and takes the default. Members
// that are not read are not bounded either.
TEST(McpRegistry, TextsAreBoundedInBytes) {
  const std::string name(kMaxMcpNameBytes, 'n'), transport(kMaxMcpTransportBytes, 't'),
      endpoint(kMaxMcpEndpointBytes, 'e');
  // A character of two bytes counts twice.
  const std::string wide_name = std::string(kMaxMcpNameBytes - 1, 'n') + "\xC3\xA9";
  struct Case {
    const char* name;
    Json body;
    std::string outcome;
  } cases[] = {
      {"every text at its bound", {{"name", name}, {"transport", transport}, {"endpoint", endpoint}}, "accepted"},
      {"a name one byte over", {{"name", name + "n"}}, "invalid body: field `name` is longer than 256 bytes"},
      {"a name over by a wide character", {{"name", wide_name}}, "invalid body: field `name` is longer than 256 bytes"},
      {"a transport one byte over", {{"transport", transport + "t"}},
       "invalid body: field `transport` is longer than 64 bytes"},
      {"an endpoint one byte over", {{"endpoint", endpoint + "e"}},
       "invalid body: field `endpoint` is longer than 4096 bytes"},
      {"a long text of another type takes the default", {{"name", Json::array({name + "n"})}}, "accepted"},
      {"long members that are not read", {{"description", std::string(1 << 20, 'd')}}, "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(mcp_server_from_body(c.body)), c.outcome) << c.name;
  }
}

// The key is "mk_" followed by 32 lowercase hex digits in the UUID version 4 layout without
// dashes. Hex digit 13 is '4' and digit 17 is 8, 9, a or b. Only the string elements of scopes are
// kept, in order, and unknown members are ignored.
TEST(ApiKeys, NewKeyShapeAndRecord) {
  const std::regex shape("^mk_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  NewApiKey made = key_from(body(R"({"name":"ci","scopes":["read",1,null,"write"],"other":true})"));
  EXPECT_TRUE(std::regex_match(made.key, shape)) << made.key;
  EXPECT_EQ(made.record.name, "ci");
  EXPECT_EQ(made.record.scopes, (std::vector<std::string>{"read", "write"}));
  // The record stores the SHA-256 hex of the whole key, prefix included.
  EXPECT_EQ(made.record.key_sha256, sha256_hex(made.key));
  // The key is 3 + 32 = 35 characters, so substr(31) is its last four.
  EXPECT_EQ(made.record.masked_key, "mk_..." + made.key.substr(31));
  // created_at is a UTC time with seconds, optional fractional seconds and an explicit "+00:00"
  // offset.
  EXPECT_TRUE(std::regex_match(made.record.created_at,
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$)")))
      << made.record.created_at;
  // Only the creation answer carries the full key. The record's own JSON has five members and no
  // "key".
  Json shown = made.to_json();
  EXPECT_EQ(shown["key"], made.key);
  EXPECT_EQ(shown["id"], made.record.id);
  Json listed = made.record.to_json();
  EXPECT_FALSE(listed.contains("key"));
  EXPECT_EQ(listed.size(), 5u);
  // Nothing of the key beyond its last four digits reaches a listing.
  EXPECT_EQ(to_json_compact(listed).find(made.key.substr(3, 8)), std::string::npos);

  // Bodies that are not objects, or whose members have the wrong types, give the name "default"
  // and no scopes. An explicit empty name is kept, as the check after the loop shows.
  for (const char* text : {"{}", "[]", R"("x")", R"({"name":5,"scopes":"read"})", "null"}) {
    NewApiKey other = key_from(body(text));
    EXPECT_EQ(other.record.name, "default") << text;
    EXPECT_TRUE(other.record.scopes.empty()) << text;
  }
  EXPECT_EQ(key_from(body(R"({"name":""})")).record.name, "");
}

// revoke matches only a record id or the whole key. The key without its prefix, the masked form,
// the hash, the key with a trailing space, an upper-case prefix and the empty string each remove
// nothing. It returns how many records went, so a repeat returns 0.
TEST(ApiKeys, RevokeByIdOrWholeKeyOnly) {
  ApiKeyStore store;
  NewApiKey a = key_from(Json::object());
  NewApiKey b = key_from(Json::object());
  NewApiKey c = key_from(Json::object());
  for (const NewApiKey* made : {&a, &b, &c}) EXPECT_TRUE(store.insert(made->record).ok());
  EXPECT_EQ(store.list().size(), 3u);
  for (const std::string& miss : {a.key.substr(3), a.record.masked_key, a.record.key_sha256,
                                  a.key + " ", std::string("MK_") + a.key.substr(3), std::string()}) {
    EXPECT_EQ(store.revoke(miss), 0u) << miss;
  }
  EXPECT_EQ(store.revoke(a.record.id), 1u);
  EXPECT_EQ(store.revoke(a.record.id), 0u);
  EXPECT_EQ(store.revoke(b.key), 1u);
  EXPECT_EQ(store.revoke(b.key), 0u);
  auto left = store.list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, c.record.id);
}

// 16 threads create 50 keys each, 800 in all, with revokes of an absent key mixed in. Exactly
// kMaxApiKeys inserts may succeed. Distinct ids and hashes in the list show that no record was
// lost or doubled.
TEST(ApiKeys, ConcurrentCreationsAreKeptUpToTheCap) {
  ApiKeyStore store;
  constexpr int kThreads = 16, kEach = 50;
  std::atomic<std::size_t> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // insert's Result converts to true on success.
        if (store.insert(key_from(Json::object()).record)) ++kept;
        if (i % 10 == 0) store.revoke("no-such-key");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> ids, hashes;
  for (const auto& record : store.list()) {
    ids.insert(record.id);
    hashes.insert(record.key_sha256);
  }
  EXPECT_EQ(kept.load(), kMaxApiKeys);
  EXPECT_EQ(ids.size(), kMaxApiKeys);
  EXPECT_EQ(hashes.size(), kMaxApiKeys);
}

// Revoking one key by its whole text frees one place: one insert succeeds, then the store refuses
// again.
TEST(ApiKeys, AFullStoreRefusesUntilAKeyIsRevoked) {
  ApiKeyStore store;
  std::vector<NewApiKey> made;
  for (std::size_t i = 0; i < kMaxApiKeys; ++i) {
    made.push_back(key_from(Json::object()));
    ASSERT_TRUE(store.insert(made.back().record).ok()) << i;
  }
  EXPECT_EQ(outcome(store.insert(key_from(Json::object()).record)), "too many API keys: at most 256 are kept");
  EXPECT_EQ(store.list().size(), kMaxApiKeys);
  EXPECT_EQ(store.revoke(made.front().key), 1u);
  EXPECT_TRUE(store.insert(key_from(Json::object()).record).ok());
  EXPECT_EQ(outcome(store.insert(key_from(Json::object()).record)), "too many API keys: at most 256 are kept");
}

// Per the refusal texts, the name is bounded at 256 bytes, each scope at 64 bytes, and scopes at
// 32 strings. Elements that are not strings are dropped before counting or measuring. So
// scopes_with_others passes despite an over-long string nested in an array, and a name that is not
// a string takes the default unmeasured.
TEST(ApiKeys, NameAndScopesAreBounded) {
  const std::string name(kMaxApiKeyNameBytes, 'n'), scope(kMaxApiKeyScopeBytes, 's');
  // The vector converts to a JSON array of kMaxApiKeyScopes copies of a 64-byte scope.
  const Json scopes_at_bound = std::vector<std::string>(kMaxApiKeyScopes, scope);
  Json scopes_with_others = scopes_at_bound;
  scopes_with_others.push_back(nullptr);
  scopes_with_others.push_back(5);
  scopes_with_others.push_back(Json::array({scope + "s"}));
  Json one_scope_too_many = scopes_at_bound;
  one_scope_too_many.push_back("x");
  struct Case {
    const char* name;
    Json body;
    std::string outcome;
  } cases[] = {
      {"name and scopes at their bounds", {{"name", name}, {"scopes", scopes_at_bound}}, "accepted"},
      {"elements that are no texts are not counted", {{"scopes", scopes_with_others}}, "accepted"},
      {"a name one byte over", {{"name", name + "n"}}, "invalid body: field `name` is longer than 256 bytes"},
      {"a name over by a wide character", {{"name", std::string(kMaxApiKeyNameBytes - 2, 'n') + "\xE4\xB8\xAD"}},
       "invalid body: field `name` is longer than 256 bytes"},
      {"one scope too many", {{"scopes", one_scope_too_many}}, "invalid body: field `scopes` holds more than 32 texts"},
      {"a scope one byte over", {{"scopes", {"read", scope + "s"}}},
       "invalid body: field `scopes` holds a text longer than 64 bytes"},
      {"a long name of another type takes the default", {{"name", Json::array({name + "n"})}}, "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(make_api_key(c.body)), c.outcome) << c.name;
  }
}

// The quota rows are fixed, with current 0. The cost row holds doubles, so it prints 0.0 and
// 500.0. The update answer echoes any parsed body under "quotas", even a bare number. The compact
// form lists members in key order, so "a" comes before "z".
TEST(Quotas, FixedRowsAndEcho) {
  EXPECT_EQ(to_json_compact(quotas_json()),
            R"({"quotas":[{"current":0,"is_hard_limit":false,"limit":100,"type":"sessions_per_day"},)"
            R"({"current":0,"is_hard_limit":true,"limit":10000000,"type":"tokens_per_month"},)"
            R"({"current":0.0,"is_hard_limit":true,"limit":500.0,"type":"cost_per_month"}]})");
  EXPECT_EQ(to_json_compact(quotas_updated_json(body(R"({"z":1,"a":[2]})"))),
            R"({"quotas":{"a":[2],"z":1},"updated":true})");
  EXPECT_EQ(to_json_compact(quotas_updated_json(body("5"))), R"({"quotas":5,"updated":true})");
}

}  // namespace
}  // namespace morva::server
