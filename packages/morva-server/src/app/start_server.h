// The life of the supervision server as one asynchronous operation: load the
// saved sessions, build the router, find a free port on 127.0.0.1, install
// the agent hooks, announce, serve and autosave until Ctrl+C, save, stop.
//
// Threads: `start_server` runs on a multi-threaded executor; the tasks it
// starts (autosave, the stop signal, one per connection) run on its workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "morva/server/health_counters.h"
#include "http/http_server.h"
#include "app/interrupt.h"
#include "ingest/batch_runs.h"
#include "morva/server/run_server.h"
#include "session/store.h"
#include "session/files.h"

namespace morva::server {

// How far above the start port the search goes: the start port and the 100
// ports above it are tried, and never a port above kHighestPort.
inline constexpr std::uint32_t kPortSearchSpan = 100;
inline constexpr std::uint32_t kHighestPort = 65535;

// Binds a listener on 127.0.0.1 at `start_port` or the first free port above
// it. Each port in use is announced on the console and logged as a warning.
// Throws StartupError "No free port found between {start} and {one above the
// last port tried}" or "Failed to bind to port {port}: {system text}".
// Start port 0 lets the system pick a port.
boost::asio::ip::tcp::acceptor bind_first_free_port(const boost::asio::any_io_executor& executor,
                                                    std::uint16_t start_port);

// The same search over any way of binding one port (tests pass outcomes that
// real sockets cannot produce in order).
using PortBinder = std::function<BindResult(std::uint16_t port)>;
boost::asio::ip::tcp::acceptor bind_first_free_port(std::uint16_t start_port, const PortBinder& bind);

// The whole server life. Completes after the graceful stop that follows
// Ctrl+C, or throws StartupError before serving; nothing is written then.
// The health routes count into `health`, which outlives the run. Large
// batches run on `lane_threads` (one lane each; none: among the workers).
boost::asio::awaitable<void> start_server(std::uint16_t port, std::shared_ptr<HealthCounters> health,
                                          std::vector<boost::asio::any_io_executor> lane_threads = {});

// Serving and its end: starts the server's one autosave task (a pass every
// `autosave_interval`, until the runtime is discarded), serves `router` on
// `listener` until the stop signal (`shutdown_signal`) has saved, drains,
// then runs one more save pass without a console line, for what requests
// changed after the shutdown save and what it could not write; each save
// finds the batches of `router`'s state that began before it applied
// whole. When that pass leaves sessions unsaved, each is logged at error
// level by id with the reason and ShutdownSaveError names how many; when it
// saves what the shutdown save could not, it prints the "Shutdown complete."
// that the shutdown save held back.
boost::asio::awaitable<void> serve_until_stopped(boost::asio::ip::tcp::acceptor listener, Router router,
                                                 SessionStore store, const InterruptCatcher* interrupts,
                                                 ServeOptions options = {},
                                                 std::chrono::milliseconds autosave_interval = kAutosaveInterval);

// The HTTP server's stop signal: waits for Ctrl+C through `interrupts` (at
// once when it is null: the wait could not be set up), then prints, lets
// every batch of `batches` that began before it run to its end and begins
// none after it (those waiting for their turn are refused), saves every session of `store` and prints
// "Shutdown complete." only when the pass left no session unsaved. The
// pass's report goes to `outcome` when given. The server goes on serving
// until this completes.
boost::asio::awaitable<void> shutdown_signal(SessionStore store, const InterruptCatcher* interrupts,
                                             std::shared_ptr<SaveReport> outcome = nullptr,
                                             std::shared_ptr<BatchRuns> batches = nullptr);

}  // namespace morva::server
