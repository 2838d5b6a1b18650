// The server's route table on a loopback port, for load generators: loads the
// session files of $HOME/.morva/sessions, prints "port <n>" once it listens
// and serves until SIGINT or SIGTERM.
// Usage: http_bench_server [port] [threads]     port 0 (the default) picks one.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes/app_state.h"
#include "http/http_server.h"
#include "serve_until_signal.h"
#include "base/run_to_completion.h"
#include "session/files.h"

namespace asio = boost::asio;
using namespace morva::server;

namespace {

unsigned argument(int argc, char** argv, int index, unsigned fallback) {
  if (argc <= index) return fallback;
  std::string_view text = argv[index];
  unsigned value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  auto port = static_cast<std::uint16_t>(argument(argc, argv, 1, 0));
  unsigned threads = argument(argc, argv, 2, 4);
  asio::io_context loop(static_cast<int>(threads));
  auto bound = bind_loopback(loop.get_executor(), port);
  if (!bound.listener) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%u: %s\n", port, bound.error.message().c_str());
    return 1;
  }
  SessionStore sessions;
  // The saved sessions of HOME, loaded before serving as serve() does.
  run_to_completion(load_sessions(sessions));
  return serve_until_signal(loop, std::move(*bound.listener), sessions, threads);
}
