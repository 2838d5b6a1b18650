#include "app/start_server.h"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/descriptor_limit.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "morva/server/console.h"
#include "app/home_lock.h"
#include "app/hooks/install_agent_hooks.h"
#include "http/http_server.h"
#include "morva/server/logging.h"
#include "session/files.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kBannerRule = "========================================";

// The autosave task is never awaited: it ends when the runtime is discarded.
// A failure must still not vanish silently.
void spawn_autosave(const asio::any_io_executor& executor, SessionStore store,
                    std::chrono::milliseconds interval) {
  asio::co_spawn(executor, autosave_loop(std::move(store), interval), [](std::exception_ptr failure) {
    log_failure(failure, kServerLogTarget, "Autosave stopped");
  });
}

// Likewise the task that hands freed event memory back to the system.
void spawn_memory_return(const asio::any_io_executor& executor, SessionStore store) {
  asio::co_spawn(executor, return_memory_loop(std::move(store)), [](std::exception_ptr failure) {
    log_failure(failure, kServerLogTarget, "Memory return stopped");
  });
}

// Each session the last pass could not save, by id and with the reason: the
// log is all that is left of them once the process ends.
void log_lost_sessions(const SaveReport& report) {
  for (const UnsavedSession& lost : report.unsaved) {
    log_event(LogLevel::Error, kServerLogTarget, "Session not saved at shutdown",
              {{"session_id", lost.id}, {"reason", lost.reason}});
  }
}

std::string not_saved_text(std::size_t count) {
  return fmt::format("{} {} not saved at shutdown", count, count == 1 ? "session was" : "sessions were");
}

void print_banner(std::string_view address) {
  write_console_line(kBannerRule);
  write_console_line("  Morva Dashboard");
  write_console_line(fmt::format("  http://{}", address));
  write_console_line(kBannerRule);
  write_console_line("  Press Ctrl+C to stop");
  write_console_line("");
}

}  // namespace

tcp::acceptor bind_first_free_port(const asio::any_io_executor& executor, std::uint16_t start_port) {
  return bind_first_free_port(start_port, [&executor](std::uint16_t port) { return bind_loopback(executor, port); });
}

tcp::acceptor bind_first_free_port(std::uint16_t start_port, const PortBinder& bind) {
  // Wide arithmetic: near the top of the range the window is cut at
  // kHighestPort instead of wrapping around to port 0, which would let the
  // system pick any port.
  const std::uint32_t start = start_port;
  const std::uint32_t last = std::min(start + kPortSearchSpan, kHighestPort);
  std::uint32_t current = start;
  for (;;) {
    BindResult bound = bind(static_cast<std::uint16_t>(current));
    if (bound.listener) return std::move(*bound.listener);
    if (!bound.address_in_use()) {
      throw StartupError(fmt::format("Failed to bind to port {}: {}", current, bound.error.message()));
    }
    const std::string notice = fmt::format("Port {} is in use, trying port {}...", current, current + 1);
    write_console_line(notice);
    log_event(LogLevel::Warning, kServerLogTarget, notice);
    ++current;
    // The error names one above the last port tried, as the last notice did.
    if (current > last) throw StartupError(fmt::format("No free port found between {} and {}", start, current));
  }
}

asio::awaitable<void> start_server(std::uint16_t port, std::shared_ptr<HealthCounters> health,
                                   std::vector<asio::any_io_executor> lane_threads) {
  // Before anything is loaded or written: a second server on this home ends
  // here, with the first one's port in its error.
  HomeLock home_lock = HomeLock::acquire(sessions_dir().parent_path());
  raise_descriptor_limit();  // the connection cap is derived from it

  SessionStore store;

  // Ctrl+C is caught from here on: during the load, which then stops and
  // ends the start, and before serving begins, so a Ctrl+C sent once the
  // dashboard answers is never lost. The previous disposition comes back when
  // this frame ends, after the last connection: a second Ctrl+C during the
  // graceful stop is swallowed rather than killing the process.
  std::unique_ptr<InterruptCatcher> interrupts;
  try {
    interrupts = InterruptCatcher::install();
  } catch (const std::exception&) {
    // Without a way to wait, the shutdown runs at once.
  }
  const auto interrupted = [&interrupts] { return interrupts && interrupts->interrupted(); };

  const std::uint64_t loaded = co_await load_sessions(store, interrupted);
  // Nothing was bound, announced or written yet: the start simply ends.
  if (interrupted()) co_return;
  if (loaded > 0) write_console_line(fmt::format("Loaded {} historical sessions", loaded));
  // Files saved under a larger budget may hold more than this one allows.
  co_await store.keep_events_within_budget();

  auto state = std::make_shared<AppState>();
  state->sessions = store;
  state->health = std::move(health);
  state->batches = std::make_shared<BatchRuns>(kBatchTurns, nullptr, std::move(lane_threads));
  Router router = create_router(std::move(state));

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener = bind_first_free_port(executor, port);

  boost::system::error_code error;
  const tcp::endpoint local = listener.local_endpoint(error);
  if (error) throw StartupError("Failed to read the server's local address: " + error.message());
  const std::string address = fmt::format("{}:{}", local.address().to_string(), local.port());

  home_lock.record_port(local.port());
  install_agent_hooks(local.port());

  print_banner(address);
  log_event(LogLevel::Info, kServerLogTarget, fmt::format("Morva server started on http://{}", address));

  co_await serve_until_stopped(std::move(listener), std::move(router), store, interrupts.get());
}

asio::awaitable<void> serve_until_stopped(tcp::acceptor listener, Router router, SessionStore store,
                                          const InterruptCatcher* interrupts, ServeOptions options,
                                          std::chrono::milliseconds autosave_interval) {
  // The one autosave task of this server: a second one would write every
  // changed file and log every failure twice per interval.
  spawn_autosave(co_await asio::this_coro::executor, store, autosave_interval);
  spawn_memory_return(co_await asio::this_coro::executor, store);
  auto stop_save = std::make_shared<SaveReport>();
  const std::shared_ptr<BatchRuns> batches = router.state() ? router.state()->batches : nullptr;
  co_await serve_http(std::move(listener), std::move(router),
                      shutdown_signal(store, interrupts, stop_save, batches), options);
  // Requests served during the drain may have changed sessions after the
  // shutdown save had read them: one more pass, without a console line, so
  // nothing accepted is lost (a batch that began meanwhile is let run to its
  // end first). It also tries again what the shutdown save could not write,
  // and its outcome is the one the process ends with.
  if (batches) co_await batches->began_ended();
  const SaveReport last = co_await save_sessions(store);
  if (!last.unsaved.empty()) {
    log_lost_sessions(last);
    throw ShutdownSaveError(not_saved_text(last.unsaved.size()));
  }
  if (!stop_save->unsaved.empty()) write_console_line("Shutdown complete.");
}

asio::awaitable<void> shutdown_signal(SessionStore store, const InterruptCatcher* interrupts,
                                      std::shared_ptr<SaveReport> outcome, std::shared_ptr<BatchRuns> batches) {
  if (interrupts) co_await interrupts->wait();
  write_console_line("");
  write_console_line("Saving sessions before exit...");
  // The save finds each batch that began applied whole, and none begins
  // after it; no batch waits for its client, so this waits for the store's
  // work of the few that run.
  if (batches) {
    batches->close();
    co_await batches->began_ended();
  }
  SaveReport report = co_await save_sessions(store);
  // Sessions left unsaved make it no complete shutdown; the caller decides
  // after its last pass.
  if (report.unsaved.empty()) write_console_line("Shutdown complete.");
  if (outcome) *outcome = std::move(report);
}

}  // namespace morva::server
