// MCP: a registry of servers a client names (kept as text: nothing is
// launched, resolved or connected to; a registration beyond its bounds is
// refused with 400) and the fixed answers about discovery,
// the gateway and the system's own MCP server. No port is opened: the start
// routes only repeat the port they were given.
#include "views/mcp.h"
#include "routes/routes.h"

namespace morva::server {

namespace {
// Declared ahead so add_mcp_routes can name them. Only register_mcp_server can refuse, which is
// why it alone returns Reply.
Json list_mcp_servers();
Reply<Json> register_mcp_server(JsonBody body);
Json remove_mcp_server(PathText name);
Json discover_mcp_servers();
Json get_gateway_status();
Json start_gateway(JsonBody body);
Json get_mcp_server_status();
Json start_mcp_server(JsonBody body);
Json list_mcp_tools();
Json list_mcp_resources();
}  // namespace

void add_mcp_routes(Router& router) {
  router.get("/api/v1/mcp/servers", list_mcp_servers);
  router.post("/api/v1/mcp/servers", register_mcp_server);
  router.del("/api/v1/mcp/servers/{name}", remove_mcp_server);
  router.get("/api/v1/mcp/discover", discover_mcp_servers);
  router.get("/api/v1/mcp/gateway", get_gateway_status);
  router.post("/api/v1/mcp/gateway", start_gateway);
  router.get("/api/v1/mcp/server", get_mcp_server_status);
  router.post("/api/v1/mcp/server", start_mcp_server);
  router.get("/api/v1/mcp/server/tools", list_mcp_tools);
  router.get("/api/v1/mcp/server/resources", list_mcp_resources);
}

namespace {

// Converts each registered config with its to_json, in the registry's listing order.
Json list_mcp_servers() {
  Json servers = Json::array();
  for (const McpServerConfig& server : McpServerRegistry::instance().list()) {
    servers.push_back(server.to_json());
  }
  // The size is taken before servers is moved into the answer object, since a moved-from array's
  // size cannot be relied on.
  const std::size_t count = servers.size();
  return Json::object({{"count", count}, {"servers", std::move(servers)}});
}

// Two refusals come in order. First mcp_server_from_body rejects a body it cannot read; then the
// registry's add may refuse the record. Both answer 400 with their own error text.
Reply<Json> register_mcp_server(JsonBody body) {
  auto server = mcp_server_from_body(body.value);
  if (!server) return reject(400, server.error());
  // The name is copied out before the move below, because server's contents go to the registry and
  // cannot be read afterwards.
  std::string name = server->name;
  const auto count = McpServerRegistry::instance().add(std::move(server).value());
  // On success, add yields the count that is answered beside the added name.
  if (!count) return reject(400, count.error());
  return Json::object({{"added", std::move(name)}, {"count", *count}});
}

// Every record of that name leaves the list; the answer is the same whether
// any did.
Json remove_mcp_server(PathText name) {
  // The result of remove_named is not looked at, so the answer cannot tell a removal from a miss.
  McpServerRegistry::instance().remove_named(name.text);
  return Json::object({{"removed", std::move(name.text)}});
}

// No search is made, so the list is always empty.
Json discover_mcp_servers() { return Json::object({{"count", 0}, {"discovered", Json::array()}}); }

// Fixed values: the start route records nothing for this to report.
Json get_gateway_status() {
  return Json::object({{"gateway", "not_started"}, {"port", 0}, {"upstream_count", 0}});
}

// The port is whatever start_port_from_body reads. Nothing is stored, so a following GET still
// answers not_started with port 0.
Json start_gateway(JsonBody body) {
  return Json::object({{"gateway", "started"}, {"port", start_port_from_body(body.value)}});
}

Json get_mcp_server_status() { return Json::object({{"mcp_server", "not_started"}, {"port", 0}}); }

// Like start_gateway, this only repeats the port, and get_mcp_server_status stays not_started.
Json start_mcp_server(JsonBody body) {
  return Json::object({{"mcp_server", "started"}, {"port", start_port_from_body(body.value)}});
}

// A fixed list of four tools; the lambda only shapes each name and description pair into an
// object.
Json list_mcp_tools() {
  auto tool = [](const char* name, const char* description) {
    return Json::object({{"description", description}, {"name", name}});
  };
  return Json::object({{"tools", Json::array({tool("morva.run_agent", "Start agent with Morva harness"),
                                              tool("morva.pause_session", "Pause a running session"),
                                              tool("morva.resume_session", "Resume a paused session"),
                                              tool("morva.explain_session", "Get audit report")})}});
}

// A fixed list of six resources. The {id} in a URI is literal text, never filled in.
Json list_mcp_resources() {
  auto resource = [](const char* uri, const char* description) {
    return Json::object({{"description", description}, {"uri", uri}});
  };
  return Json::object(
      {{"resources", Json::array({resource("morva://sessions", "List active sessions"),
                                  resource("morva://sessions/{id}/health", "Health score"),
                                  resource("morva://sessions/{id}/audit", "Audit trail"),
                                  resource("morva://sessions/{id}/interventions", "Intervention history"),
                                  resource("morva://detectors", "Available detectors"),
                                  resource("morva://strategies", "Available strategies")})}});
}

}  // namespace

}  // namespace morva::server
