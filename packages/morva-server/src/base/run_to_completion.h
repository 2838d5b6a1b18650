// Runs one coroutine to its end on a runtime of its own, for the tests and
// fuzz drivers that call the server's coroutines from plain code. Not for the
// server itself: its coroutines run on the server's runtime.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace morva::server {

// The coroutine's result; its exception, if it ends with one.
template <class T>
T run_to_completion(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto outcome = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return outcome.get();
}

}  // namespace morva::server
