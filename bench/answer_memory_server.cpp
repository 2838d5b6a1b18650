// The server's route table over a store of small sessions whose list is a
// large answer, for bench/answer_memory.sh: makes N sessions (default 10,000;
// their list is some megabytes), prints "port <n>" once it listens and serves
// with the default limits until SIGINT or SIGTERM, on one thread per core as
// the real server does.
// Usage: answer_memory_server [sessions]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes/app_state.h"
#include "http/http_server.h"

namespace asio = boost::asio;
using namespace morva::server;

namespace {

asio::awaitable<void> wait_for_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned count = 10'000;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), count);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context loop(static_cast<int>(threads));
  auto bound = bind_loopback(loop.get_executor(), 0);
  if (!bound.listener) {
    std::fprintf(stderr, "cannot bind: %s\n", bound.error.message().c_str());
    return 1;
  }
  SessionStore sessions;
  {
    for (unsigned i = 0; i < count; ++i) {
      sessions.put(Session::create("session-" + std::to_string(i),
                                              "Refactor the request parser in module " + std::to_string(i % 97) +
                                                  " and add tests for its edge cases",
                                              "claude-code", "claude-code"));
    }
  }
  std::printf("port %u\n", bound.listener->local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(loop, serve_http(std::move(*bound.listener), create_router(sessions), wait_for_signal()),
                 [](std::exception_ptr failure) {
                   if (failure) std::fprintf(stderr, "serving failed\n");
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&loop] { loop.run(); });
  loop.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
