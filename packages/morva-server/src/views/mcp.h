// The MCP servers a client registered: names, transports and endpoints kept
// as text and listed back. Nothing is launched, resolved or connected to.
//
// One registry per process, created at first use and kept across server runs
// in that process; never saved. It holds at most kMaxMcpServers records of
// bounded texts, so no client can grow it without end. Its mutex is held only
// to copy the list, append one record or remove records, never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva::server {

// A person's or a team's tool set is some dozens of servers; the cap only
// stops a client that registers in a loop.
inline constexpr std::size_t kMaxMcpServers = 256;
// Bounds of a registration's texts, in bytes. A name is a label; a transport
// a word ("stdio", "sse", "streamable-http"); an endpoint a URL or a command
// line, which gets long but not near this. 256 full records stay near 1 MB.
inline constexpr std::size_t kMaxMcpNameBytes = 256;
inline constexpr std::size_t kMaxMcpTransportBytes = 64;
inline constexpr std::size_t kMaxMcpEndpointBytes = 4096;

struct McpServerConfig {
  std::string name;
  std::string transport;
  std::string endpoint;

  // {endpoint, name, transport}.
  Json to_json() const;
};

// The body's texts, else "unnamed", "stdio" and ""; refused with the reason
// when a text is longer than its bound.
Result<McpServerConfig, std::string> mcp_server_from_body(const Json& body);

class McpServerRegistry {
 public:
  // The process-wide registry.
  static McpServerRegistry& instance();

  // Appends (names may repeat) and answers the number of records after it;
  // refused with the reason, adding nothing, when the registry is full.
  Result<std::size_t, std::string> add(McpServerConfig config);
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
