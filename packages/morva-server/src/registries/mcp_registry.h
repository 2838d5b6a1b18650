// The MCP servers a client registered: names, transports and endpoints kept
// as text and listed back. Nothing is launched, resolved or connected to.
//
// One registry per process, created at first use and kept across server runs
// in that process; never saved, and unbounded. Its mutex is held only to copy
// the list, append one record or remove records, never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"

namespace morva::server {

struct McpServerConfig {
  std::string name;
  std::string transport;
  std::string endpoint;

  // {endpoint, name, transport}.
  Json to_json() const;
};

// The body's texts, else "unnamed", "stdio" and "".
McpServerConfig mcp_server_from_body(const Json& body);

class McpServerRegistry {
 public:
  // The process-wide registry.
  static McpServerRegistry& instance();

  // Appends (names may repeat) and answers the number of records after it.
  std::size_t add(McpServerConfig config);
  std::vector<McpServerConfig> list() const;
  // Removes every record of exactly this name; answers how many went.
  std::size_t remove_named(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::vector<McpServerConfig> servers_;
};

// The port a start request names: a non-negative JSON integer taken modulo
// 65536; anything else (a real number, a negative, a text, null, no key) 9100.
std::uint16_t start_port_from_body(const Json& body);

}  // namespace morva::server
