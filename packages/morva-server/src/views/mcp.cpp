/*
 * Reads MCP server registrations from request bodies, keeps them in the process-wide registry, and
 * reads a start port. A body is first filled with defaults. Each text is then checked against its
 * byte bound in name, transport, endpoint order, and the first one too long refuses the whole
 * body. The registry guards its vector with one mutex, and add refuses at the cap before appending
 * anything.
 */
#include "views/mcp.h"

#include <utility>

#include "views/registry_bounds.h"
#include "base/json_reads.h"

namespace morva::server {

namespace {
constexpr std::uint16_t kDefaultStartPort = 9100;
}  // namespace

Json McpServerConfig::to_json() const {
  return Json::object({{"endpoint", endpoint}, {"name", name}, {"transport", transport}});
}

Result<McpServerConfig, std::string> mcp_server_from_body(const Json& body) {
  McpServerConfig config{text_or(body, "name", "unnamed"), text_or(body, "transport", "stdio"),
                         text_or(body, "endpoint", "")};
  // The bounds are checked after the defaults apply, so a missing key never fails them.
  if (auto refused = overlong_text("name", config.name, kMaxMcpNameBytes)) return std::move(*refused);
  if (auto refused = overlong_text("transport", config.transport, kMaxMcpTransportBytes)) return std::move(*refused);
  if (auto refused = overlong_text("endpoint", config.endpoint, kMaxMcpEndpointBytes)) return std::move(*refused);
  return config;
}

McpServerRegistry& McpServerRegistry::instance() {
  // Never destroyed: handlers may still run while the process exits.
  static auto* registry = new McpServerRegistry();
  return *registry;
}

Result<std::size_t, std::string> McpServerRegistry::add(McpServerConfig config) {
  std::lock_guard lock(mutex_);
  if (servers_.size() >= kMaxMcpServers) return full_registry("MCP servers", kMaxMcpServers);
  servers_.push_back(std::move(config));
  // The count includes the new record, so the first add answers 1.
  return servers_.size();
}

std::vector<McpServerConfig> McpServerRegistry::list() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

std::size_t McpServerRegistry::remove_named(std::string_view name) {
  std::lock_guard lock(mutex_);
  return std::erase_if(servers_, [name](const McpServerConfig& s) { return s.name == name; });
}

std::uint16_t start_port_from_body(const Json& body) {
  auto port = count_of(body, "port");
  // The modulo wraps large counts instead of refusing them: 65536 gives port 0 and 65537 gives
  // port 1.
  return port ? static_cast<std::uint16_t>(*port % 65536) : kDefaultStartPort;
}

}  // namespace morva::server
