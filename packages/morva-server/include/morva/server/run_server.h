// One life of the supervision server, for callers that must not see the
// asynchronous runtime (the Python module keeps Asio and Beast out of its
// translation units).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "morva/server/health_counters.h"

namespace morva::server {

// Start-up ended before serving: no free port, another bind error, or an
// unreadable local address. what() is the message for the user.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shutdown's last save pass left sessions unsaved (a full disk, a
// sessions folder that cannot be made): what() names how many; the log names
// each by id with the reason.
class ShutdownSaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates a multi-threaded runtime, blocks the calling thread on
// `start_server(port, health)` (see start_server.h) until the server has shut down
// after Ctrl+C, then discards the runtime, which ends the tasks still on it
// (the autosave task) without any further save. Throws StartupError,
// ShutdownSaveError, or std::system_error when the runtime cannot be created;
// the runtime is gone by then too.
// `health` is the caller's: the figures of the health routes go on from one
// run to the next.
void run_server_blocking(std::uint16_t port, std::shared_ptr<HealthCounters> health);

}  // namespace morva::server
