#include "morva/server/run_server.h"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/channels/wake_gate.h"
#include "base/lane_threads.h"
#include "base/run_loop.h"
#include "base/usable_cores.h"
#include "app/start_server.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

// One runtime thread per core the process may use, the calling thread among
// them (it drives the runtime too while it blocks): threads beyond the cores
// only queue for them, and a request waits behind each (`bench/ingest.sh`).
unsigned worker_count() { return usable_cores(); }

void run_worker(asio::io_context& io) { run_loop(io, "Runtime task failed"); }

}  // namespace

void run_server_blocking(std::uint16_t port, std::shared_ptr<HealthCounters> health) {
  std::exception_ptr failure;
  {
    const unsigned count = worker_count();
    // As many as the workers: the large batches of a busy import use every
    // core, and the workers still answer requests at once beside them.
    LaneThreads lanes(count);
    asio::io_context io;
    asio::co_spawn(io, start_server(port, std::move(health), lanes.executors()), [&](std::exception_ptr outcome) {
      failure = outcome;
      // The autosave task never ends by itself; the life is over.
      io.stop();
    });

    std::vector<std::thread> workers;
    try {
      for (unsigned i = 1; i < count; ++i) workers.emplace_back([&io] { run_worker(io); });
    } catch (...) {
      io.stop();
      for (auto& worker : workers) worker.join();
      lanes.stop();
      close_wakes(io);
      throw;
    }
    run_worker(io);
    for (auto& worker : workers) worker.join();
    // Every batch that began has ended (the last save waited for them): what
    // a lane still holds is destroyed while the loop it would wake stands.
    lanes.stop();
    // Nobody runs the loop now: a frame destroyed below that hands its turn
    // on must not post to a strand or channel already shut down.
    close_wakes(io);
    // Leaving the scope destroys the runtime and with it every task still on
    // it, while the store they hold is still alive through them.
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morva::server
