// The agent hooks: the scripts and settings through which a coding agent
// posts its events to the server, installed for the port the server bound.
#pragma once

#include <cstdint>

namespace morva::server {

// Installs the hooks for `port` synchronously, during start-up after the bind
// and before the banner. Never fails: its own problems are logged or ignored,
// and start-up goes on once it has returned.
void install_agent_hooks(std::uint16_t port);

}  // namespace morva::server
