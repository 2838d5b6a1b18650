// The bench servers' serving loop: the real routes over `sessions` on
// `listener`, on `threads` threads of `loop`, until SIGINT or SIGTERM. Prints
// "port N" first, which the bench scripts wait for.
#pragma once

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http_server.h"
#include "routes/app_state.h"
#include "routes/routes.h"

inline int serve_until_signal(boost::asio::io_context& loop, boost::asio::ip::tcp::acceptor listener,
                              morva::server::SessionStore sessions, unsigned threads) {
  namespace asio = boost::asio;
  auto wait_for_signal = []() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  };
  std::printf("port %u\n", listener.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(loop,
                 morva::server::serve_http(std::move(listener), morva::server::create_router(sessions),
                                           wait_for_signal()),
                 [](std::exception_ptr failure) {
                   if (failure) std::fprintf(stderr, "serving failed\n");
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&loop] { loop.run(); });
  loop.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
