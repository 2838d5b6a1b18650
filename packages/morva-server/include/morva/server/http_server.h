// The HTTP server: a listener on the IPv4 loopback address, an accept loop
// that never ends on a failed accept, one coroutine per connection, and a
// graceful stop. Connections speak HTTP/1.1 with keep-alive; pipelined
// requests are answered one after another, in order.
//
// Typical start-up:
//
//   auto bound = bind_loopback(executor, port);
//   if (!bound.listener) { bound.address_in_use() ? try the next port : fail; }
//   co_await serve_http(std::move(*bound.listener), std::move(router), wait_for_ctrl_c());
//
// Threads: the server runs on any executor, a multi-threaded event loop
// included; each connection has a strand of its own. `HttpServer::stop` may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "morva/server/http_service.h"
#include "morva/server/router.h"

namespace morva::server {

struct BindResult {
  std::optional<boost::asio::ip::tcp::acceptor> listener;  // set on success
  boost::system::error_code error;                          // set on failure
  // The port is taken (EADDRINUSE; WSAEADDRINUSE on Windows): the caller may
  // try another one. Every other error is final.
  bool address_in_use() const;
};

// Binds a listening socket to 127.0.0.1:<port>; port 0 lets the system pick
// one (read it back from the listener's local endpoint). The address is
// reusable, so a port whose last connections are in TIME_WAIT is free, while
// a port that another listener holds is still reported in use.
BindResult bind_loopback(const boost::asio::any_io_executor& executor, std::uint16_t port);

struct ServeOptions {
  // How long the graceful stop waits for answers in progress before it
  // closes their connections: an event stream never finishes by itself.
  std::chrono::milliseconds drain_timeout{5000};
};

class HttpServer {
 public:
  HttpServer(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const HttpService> service,
             ServeOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until `stop`, then stops gracefully: closes the
  // listener, closes idle connections, lets answers in progress finish (their
  // connections close after them) and completes once every connection task
  // has ended, or once `drain_timeout` has passed and the rest were closed.
  boost::asio::awaitable<void> run();

  // Starts the graceful stop; any thread, any number of times, also before
  // `run` (which then returns at once).
  void stop();

  std::uint16_t port() const;
  // Connections currently open (for tests and diagnostics).
  std::size_t connection_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves `router` on `listener` until `stop_signal` completes, then stops
// gracefully as `HttpServer::run` does. The Host and Origin policy is built
// for the listener's own port and MORVA_ALLOWED_HOSTS. `stop_signal` runs as
// a task of its own; if it fails, the server stops all the same.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor listener, Router router,
                                        boost::asio::awaitable<void> stop_signal, ServeOptions options = {});

}  // namespace morva::server
