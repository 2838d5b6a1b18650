// The plugin marketplace's interface with no registry behind it: the search
// finds nothing, the lookup answers a fixed not-found record, nothing is ever
// installed, and install, uninstall and publish echo the name.
#include <array>
#include <optional>
#include <string>

#include "base/json_reads.h"
#include "routes/routes.h"

namespace morva::server {

namespace {

// Both members are optional. Only q reaches the answer, and it appears as the empty string when
// the URL omits it.
struct PluginSearchQuery {
  std::optional<std::string> q;
  std::optional<std::string> plugin_type;  // read, then ignored

  // Pairs each query parameter name with the member it fills, as a compile-time array that
  // Query<PluginSearchQuery> reads.
  static constexpr auto query_fields() {
    return std::array{QueryField<PluginSearchQuery>{"q", &PluginSearchQuery::q},
                      QueryField<PluginSearchQuery>{"plugin_type", &PluginSearchQuery::plugin_type}};
  }
};

// These are declared ahead so add_marketplace_routes can name them. They are defined below in the
// same anonymous namespace.
Json search_plugins(Query<PluginSearchQuery> query);
Json get_plugin(PathText name);
Json uninstall_plugin(PathText name);
Json list_installed_plugins();
Json install_plugin(JsonBody body);
Json publish_plugin(JsonBody body);

}  // namespace

void add_marketplace_routes(Router& router) {
  router.get("/api/v1/marketplace/search", search_plugins);
  router.get("/api/v1/marketplace/plugins/{name}", get_plugin);
  router.del("/api/v1/marketplace/plugins/{name}", uninstall_plugin);
  router.get("/api/v1/marketplace/installed", list_installed_plugins);
  router.post("/api/v1/marketplace/install", install_plugin);
  router.post("/api/v1/marketplace/publish", publish_plugin);
}

namespace {

// The plugin list and total are the same for any query; only q is echoed back.
Json search_plugins(Query<PluginSearchQuery> query) {
  return Json::object({{"message", "Marketplace registry not connected"},
                       {"plugins", Json::array()},
                       {"query", query.value.q.value_or("")},
                       {"total", 0}});
}

// Every name gets the same not_found record with a fixed version, and only name varies. For
// example, "abc" answers name "abc".
Json get_plugin(PathText name) {
  return Json::object({{"description", "Plugin detail"},
                       {"error", "not_found"},
                       {"name", std::move(name.text)},
                       {"version", "0.1.0"}});
}

// Answers ok for any name, since nothing is kept that could be missing.
Json uninstall_plugin(PathText name) {
  return Json::object({{"status", "ok"}, {"uninstalled", std::move(name.text)}});
}

// Always empty, because install keeps no record.
Json list_installed_plugins() { return Json::object({{"installed", Json::array()}, {"total", 0}}); }

// text_or takes the body's "name", or "" when it is absent. For example, {"name":"x"} answers
// installed "x", yet a later list still shows none.
Json install_plugin(JsonBody body) {
  return Json::object({{"installed", text_or(body.value, "name", "")}, {"status", "ok"}});
}

// The name is echoed with status "queued". No other route ever sees it.
Json publish_plugin(JsonBody body) {
  return Json::object({{"published", text_or(body.value, "name", "")}, {"status", "queued"}});
}

}  // namespace

}  // namespace morva::server
