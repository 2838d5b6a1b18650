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
#include "serve_until_signal.h"

namespace asio = boost::asio;
using namespace morva::server;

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
  return serve_until_signal(loop, std::move(*bound.listener), sessions, threads);
}
