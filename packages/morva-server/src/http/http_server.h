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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/body_budget.h"
#include "http/head_budget.h"
#include "http/connection_marks.h"
#include "http/http_service.h"
#include "http/router.h"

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

// Room for many built answers going out at once, while connections that never
// read hold less than the idle server itself: `bench/answer_memory.sh`. The
// answers that grow with what the server holds (audit trails, analyses, the
// session list) are not built but sent piece by piece (http/answer_body.h),
// so they count against no budget (answer_budget.h states the rule).
inline constexpr std::size_t kServerAnswerBudget = 24 * 1024 * 1024;
// Half the server's: one connection that never reads leaves the other half to
// everyone else.
inline constexpr std::size_t kConnectionAnswerBudget = kServerAnswerBudget / 2;

// Limits of a connection. Without them a client that sends nothing, or half
// a header, keeps its socket for ever, and a thousand such sockets use up the
// common limit of 1,024 descriptors: accept fails and hook posts go
// unanswered. A subscribed WebSocket and an event stream have no time limit:
// they live as long as their client follows them, and the connection cap
// below bounds them instead.
struct ServeOptions {
  // How long the graceful stop waits for answers in progress before it
  // closes their connections.
  std::chrono::milliseconds drain_timeout{5000};
  // A request's header must be complete this long after the server starts
  // waiting for it (after accept, or after the previous answer, so an idle
  // keep-alive connection too). Nothing received: the connection closes
  // silently; part of a header: 408 {"error":"request timeout"}. A WebSocket
  // must subscribe this long after its upgrade (close 1008 otherwise), and an
  // HTTP/2 connection with no stream open says GOAWAY after this long.
  std::chrono::milliseconds header_timeout{30000};
  // The body must be complete this long after its header (408 otherwise); a
  // WebSocket message this long after its first byte (the connection is cut
  // otherwise).
  std::chrono::milliseconds body_timeout{60000};
  // An answer's client may take nothing at all this long (base/take_progress.h:
  // time the server had nothing to send does not count), however long the
  // whole answer takes and however slowly it takes; a WebSocket message must
  // be written within this long. A client that does not read loses the
  // connection (on HTTP/2, the stream).
  std::chrono::milliseconds write_timeout{60000};
  // The most connections served at once; 0 derives it from the descriptor
  // limit in force when the server is made (`connection_cap`). At the cap the
  // next connection is still accepted, and another is closed to make room
  // for it: the one idle longest (silent, between requests, or with half a
  // request head), else the one whose request has been arriving longest,
  // once for `kSlowRequest` at least, else the oldest stream (an event stream
  // or a WebSocket). With every other connection serving a request, accepting
  // waits until one ends or may be closed, which each does within the time
  // limits above.
  std::size_t max_connections = 0;
  // Bytes of built answers that their clients have not taken yet, in all and
  // on one HTTP/2 connection (HTTP/1.1 holds one answer a connection). An
  // answer to a read that does not fit beside those held is answered 503,
  // however little is held, and answers of at most 16 KiB always go. A change is answered 503 before its handler runs while a
  // budget is full, and otherwise its answer always goes.
  std::size_t answer_budget = kServerAnswerBudget;
  std::size_t connection_answer_budget = kConnectionAnswerBudget;
  // Bytes of request bodies held at once, in all (body_budget.h): a body
  // reserves its declared length before any of it is read, and one that
  // does not fit waits, reading nothing, until it does.
  std::size_t body_budget = kServerBodyBudget;
  // Bytes of request heads held at once, in all (head_budget.h), beside each
  // connection's small allowance: reserved before a head is read or
  // decoded. Past it, an HTTP/1.1 connection reads no more of its head and
  // an HTTP/2 stream is refused, until heads are freed.
  std::size_t head_budget = kServerHeadBudget;
};

// Descriptors the cap leaves to everything but connections: the listener,
// the event loop's own, the standard streams, the session files that the
// autosave task and the shutdown save write (each holds two at most), the
// hook and settings files, the host interpreter's, and connections accepted
// while the streams evicted for them are still closing.
inline constexpr std::size_t kDescriptorReserve = 64;
// A floor for a descriptor limit too small to leave a useful reserve.
inline constexpr std::size_t kMinConnectionCap = 16;

// The connection cap for a soft descriptor limit (nullopt: the system has
// none, and the cap is unbounded).
std::size_t connection_cap(std::optional<std::uint64_t> descriptor_limit);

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
  // Connections currently open, and the request body bytes they hold (for
  // tests and diagnostics).
  std::size_t connection_count() const;
  std::size_t body_bytes_held() const;
  // Request head bytes held of the server's total, and the most held at once.
  std::size_t head_bytes_held() const;
  std::size_t head_bytes_peak() const;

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
