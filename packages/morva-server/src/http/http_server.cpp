#include "http/http_server.h"

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http1_connection.h"
#include "http/http2_connection.h"
#include "base/descriptor_limit.h"
#include "http/connection_marks.h"
#include "morva/server/logging.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// When the process runs out of file descriptors (or the kernel out of
// buffers), accept fails at once and keeps failing until a connection closes;
// retrying without a pause would spin a core for nothing.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// At the connection cap with nothing to close, the accept loop looks again
// this often: a connection may have become idle or a stream meanwhile, which
// no connection's end would announce.
constexpr auto kRoomCheck = std::chrono::milliseconds(100);

// After the drain time-out the remaining connections are closed; their tasks
// end as soon as they next run, which this bounds in turn.
constexpr auto kCloseGrace = std::chrono::seconds(1);

bool is_resource_shortage(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors ||  // EMFILE
         error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

}  // namespace

std::size_t connection_cap(std::optional<std::uint64_t> descriptor_limit) {
  if (!descriptor_limit) return std::numeric_limits<std::size_t>::max();
  const std::uint64_t usable = *descriptor_limit > kDescriptorReserve ? *descriptor_limit - kDescriptorReserve : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(usable, kMinConnectionCap));
}

bool BindResult::address_in_use() const { return error == asio::error::address_in_use; }

BindResult bind_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
  BindResult result;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), result.error)) return result;
#ifndef _WIN32
  // On Windows the same option would let another process take a port that is
  // in use; there the default already behaves as wanted.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), result.error)) return result;
#endif
  if (acceptor.bind(endpoint, result.error)) return result;
  if (acceptor.listen(asio::socket_base::max_listen_connections, result.error)) return result;
  result.listener.emplace(std::move(acceptor));
  return result;
}

struct HttpServer::State : std::enable_shared_from_this<State> {
  State(tcp::acceptor listener, std::shared_ptr<const HttpService> service, ServeOptions options)
      : strand(asio::make_strand(listener.get_executor())),
        acceptor(std::move(listener)),
        service(std::move(service)),
        options(options),
        answers(std::make_shared<AnswerBudget>(options.answer_budget)),
        bodies(std::make_shared<BodyBudget>(options.body_budget)),
        // Request heads: reserved before they are read or decoded, apart
        // from bodies (a head is held from before its body to its handler's end).
        heads(std::make_shared<HeadBudget>(options.head_budget)),
        cap(options.max_connections ? options.max_connections : connection_cap(descriptor_limit())),
        backoff(strand),
        drained(strand),
        room(strand) {
    boost::system::error_code ignored;
    port = acceptor.local_endpoint(ignored).port();
  }

  // Strand only.
  void begin_stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    room.cancel();
    for (const auto& connection : open_connections()) connection.request_stop();
  }

  // A connection of either protocol as the server tracks it: what a stop
  // does to it changes once its protocol is known.
  struct Tracked {
    std::function<void()> request_stop;
    std::function<void()> force_close;
    std::shared_ptr<const ConnectionMarks> marks;  // kept by the connection
    bool evicted = false;  // closed to make room: no longer counted
  };

  std::vector<Tracked> open_connections() {
    std::lock_guard lock(mutex);
    std::vector<Tracked> list;
    for (const auto& [id, connection] : connections) list.push_back(connection);
    return list;
  }

  // Once the protocol is known: how a stop reaches the connection. One
  // closed to make room while its socket changed hands is closed now.
  void track(std::uint64_t id, std::function<void()> request_stop, std::function<void()> force_close) {
    bool evicted = false;
    {
      std::lock_guard lock(mutex);
      if (auto it = connections.find(id); it != connections.end()) {
        it->second.request_stop = std::move(request_stop);
        it->second.force_close = force_close;
        evicted = it->second.evicted;
      }
    }
    if (evicted) force_close();
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  // Under mutex: the connection to close to make room, if any. An idle one
  // first, the one idle longest: it holds no request, so closing it loses
  // nothing, and its client opens a new connection when it has something to
  // ask; one whose answers have waited on its client for kSlowRequest ranks
  // with them. Then the one whose request has been arriving longest, once past
  // kSlowRequest: its client is stalled, or too slow to be served before the
  // new request, which the hook would otherwise give up. Then the stream that
  // became one first: a stream serves no request, so closing it loses no
  // answer; the oldest has been served longest, and once the server is full
  // no stream keeps its slot for ever, whoever opens new connections. A
  // connection that is running a request, writing its answer or still
  // receiving a young request is never closed: it ends within the time limits.
  Tracked* room_to_take() {
    enum Kind { kIdle, kSlow, kStream };
    const auto slow_since = TimeMark::Clock::now() - kSlowRequest;
    Tracked* chosen = nullptr;
    std::pair<Kind, TimeMark::Clock::time_point> chosen_rank;  // (kind, since)
    for (auto& [id, connection] : connections) {
      if (connection.evicted) continue;
      std::optional<std::pair<Kind, TimeMark::Clock::time_point>> rank;
      if (auto idle = connection.marks->idle.since()) {
        rank.emplace(kIdle, *idle);
      } else if (auto blocked = connection.marks->answer_blocked.since(); blocked && *blocked <= slow_since) {
        // Its client takes nothing of its answers: closing it loses no more
        // than closing an idle one.
        rank.emplace(kIdle, *blocked);
      } else if (auto request = connection.marks->request.since(); request && *request <= slow_since) {
        rank.emplace(kSlow, *request);
      } else if (auto stream = connection.marks->stream.since()) {
        rank.emplace(kStream, *stream);
      }
      if (rank && (!chosen || *rank < chosen_rank)) {
        chosen = &connection;
        chosen_rank = *rank;
      }
    }
    return chosen;
  }

  // Strand only, after an accept and before the new connection counts: at
  // the cap, closes the connection room_to_take names (at once, with no
  // closing handshake: its descriptor is what the new connection needs), or
  // with none to close waits until a connection ends or may be closed. Judged
  // after the accept, so a connection that has become busy meanwhile is
  // never closed; only the one accepted socket waits outside the count.
  asio::awaitable<void> make_room() {
    // Raised before the count is read: a connection that ends in between
    // still cuts the wait short.
    waiting_for_room = true;
    while (!stopping) {
      std::function<void()> close;
      {
        std::lock_guard lock(mutex);
        // Connections closing to make room hold no slot.
        if (connections.size() - evicted_count < cap) break;
        if (Tracked* chosen = room_to_take()) {
          chosen->evicted = true;
          ++evicted_count;
          close = chosen->force_close;
        }
      }
      if (close) {
        close();
        break;
      }
      room.expires_after(kRoomCheck);
      co_await room.async_wait(kUseTuple);
    }
    waiting_for_room = false;
  }

  // Strand only.
  void start_connection(tcp::socket accepted) {
    // Without it, a small frame written while an earlier one is unacknowledged
    // (an HTTP/2 WINDOW_UPDATE, a PING answer) waits for the client's delayed
    // ACK, some 40 ms: bodies sent side by side on one connection crawled.
    boost::system::error_code ignored_no_delay;
    accepted.set_option(tcp::no_delay(true), ignored_no_delay);
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    std::uint64_t id = next_id++;
    auto close_socket = [socket] {
      asio::post(socket->get_executor(), [socket] {
        boost::system::error_code ignored;
        socket->close(ignored);
      });
    };
    // Idle from the start: until its first request head is whole, closing
    // the connection loses nothing.
    auto marks = std::make_shared<ConnectionMarks>();
    marks->idle.set();
    {
      std::lock_guard lock(mutex);
      connections.emplace(id, Tracked{close_socket, close_socket, marks});
    }
    auto executor = socket->get_executor();
    asio::co_spawn(executor, serve_connection(shared_from_this(), id, std::move(socket), std::move(marks)),
                   [self = shared_from_this(), id](std::exception_ptr failure) {
                     log_failure(failure, kServerLogTarget, "HTTP connection failed");
                     self->finish_connection(id);
                   });
  }

  // Reads until the first bytes tell the protocol, then serves the
  // connection with it: HTTP/2 when they are the whole preface, HTTP/1.1 at
  // the first byte that differs (a request may be shorter than the preface).
  static asio::awaitable<void> serve_connection(std::shared_ptr<State> self, std::uint64_t id,
                                                std::shared_ptr<tcp::socket> socket,
                                                std::shared_ptr<ConnectionMarks> marks) {
    std::string received;
    asio::steady_timer deadline(socket->get_executor());
    // A client that sends nothing (or part of the HTTP/2 preface) is held to
    // the header time limit, as one that sends part of a request is.
    deadline.expires_after(self->options.header_timeout);
    deadline.async_wait([socket](boost::system::error_code error) {
      if (error) return;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    std::array<char, kHttp2Preface.size()> chunk;
    while (received.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(received)) {
      auto [error, n] =
          co_await socket->async_read_some(asio::buffer(chunk.data(), kHttp2Preface.size() - received.size()), kUseTuple);
      if (error) co_return;
      received.append(chunk.data(), n);
    }
    deadline.cancel();
    if (received == kHttp2Preface) {
      const Http2Bounds bounds{self->options.header_timeout, self->options.body_timeout,
                               self->options.write_timeout};
      auto connection =
          std::make_shared<Http2Connection>(std::move(*socket), self->service, std::move(received), bounds,
                                            self->answers, self->options.connection_answer_budget, self->bodies,
                                            std::move(marks), self->heads);
      self->track(id, [connection] { Http2Connection::request_stop(connection); },
                  [connection] { Http2Connection::force_close(connection); });
      if (self->stopping) Http2Connection::request_stop(connection);
      co_await Http2Connection::run(connection);
    } else {
      auto connection = std::make_shared<Http1Connection>(std::move(*socket), self->service, self->options,
                                                          self->answers, self->bodies, std::move(marks),
                                                          std::move(received), self->heads);
      self->track(id, [connection] { Http1Connection::request_stop(connection); },
                  [connection] { Http1Connection::force_close(connection); });
      if (self->stopping) Http1Connection::request_stop(connection);
      co_await Http1Connection::run(connection);
    }
  }

  // Any thread.
  void finish_connection(std::uint64_t id) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (auto it = connections.find(id); it != connections.end()) {
        if (it->second.evicted) --evicted_count;
        connections.erase(it);
      }
      last = connections.empty();
    }
    if (last) asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
    if (waiting_for_room) asio::post(strand, [self = shared_from_this()] { self->room.cancel(); });
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self) {
    while (!self->stopping) {
      if (!self->acceptor.is_open()) {
        // Closed by something other than the stop: nothing to accept, so
        // wait for the stop that ends serving.
        self->backoff.expires_at(asio::steady_timer::time_point::max());
        co_await self->backoff.async_wait(kUseTuple);
        continue;
      }
      auto [error, socket] =
          co_await self->acceptor.async_accept(asio::make_strand(self->acceptor.get_executor()), kUseTuple);
      if (self->stopping) break;
      if (!error) co_await self->make_room();
      if (self->stopping) break;
      if (error) {
        // A failed accept concerns one connection (or a passing shortage),
        // never the listener: serving goes on.
        if (is_resource_shortage(error)) {
          self->backoff.expires_after(kAcceptBackoff);
          co_await self->backoff.async_wait(kUseTuple);
        }
        continue;
      }
      self->start_connection(std::move(socket));
    }
    co_await self->wait_until_closed(self->options.drain_timeout);
    if (self->count() > 0) {
      for (const auto& connection : self->open_connections()) connection.force_close();
      co_await self->wait_until_closed(kCloseGrace);
    }
  }

  // Strand only: waits until no connection is left or `limit` has passed.
  asio::awaitable<void> wait_until_closed(std::chrono::steady_clock::duration limit) {
    drained.expires_after(limit);
    while (count() > 0) {
      auto [error] = co_await drained.async_wait(kUseTuple);
      if (!error) break;  // the time is up; a cancel means a connection ended
    }
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const HttpService> service;
  ServeOptions options;
  // Shared by every connection; any thread.
  const std::shared_ptr<AnswerBudget> answers;
  const std::shared_ptr<BodyBudget> bodies;
  const std::shared_ptr<HeadBudget> heads;
  const std::size_t cap;
  std::uint16_t port = 0;
  asio::steady_timer backoff;  // strand only
  asio::steady_timer drained;  // strand only
  asio::steady_timer room;     // strand only
  std::atomic<bool> waiting_for_room{false};
  // Written on the strand, read by connections before they start.
  std::atomic<bool> stopping{false};
  std::uint64_t next_id = 0;   // strand only

  std::mutex mutex;
  std::map<std::uint64_t, Tracked> connections;  // under mutex
  std::size_t evicted_count = 0;                 // under mutex: entries marked evicted
};

HttpServer::HttpServer(tcp::acceptor listener, std::shared_ptr<const HttpService> service, ServeOptions options)
    : state_(std::make_shared<State>(std::move(listener), std::move(service), options)) {}

HttpServer::~HttpServer() = default;

asio::awaitable<void> HttpServer::run() {
  co_await asio::co_spawn(state_->strand, State::serve(state_), asio::use_awaitable);
}

void HttpServer::stop() {
  asio::post(state_->strand, [state = state_] { state->begin_stop(); });
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::size_t HttpServer::connection_count() const { return state_->count(); }

std::size_t HttpServer::body_bytes_held() const { return state_->bodies->held(); }

std::size_t HttpServer::head_bytes_held() const { return state_->heads->held(); }

std::size_t HttpServer::head_bytes_peak() const { return state_->heads->peak(); }

asio::awaitable<void> serve_http(tcp::acceptor listener, Router router, asio::awaitable<void> stop_signal,
                                 ServeOptions options) {
  boost::system::error_code error;
  std::uint16_t port = listener.local_endpoint(error).port();
  auto service = std::make_shared<const HttpService>(std::move(router), OriginPolicy::from_environment(port));
  auto server = std::make_shared<HttpServer>(std::move(listener), std::move(service), options);
  // The executor is fetched in a statement of its own: GCC 12 destroys a
  // temporary twice when it shares a full-expression with co_await, and the
  // lambda's copy of `server` would then free the server while it runs.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(stop_signal),
                 [server](std::exception_ptr failure) {
                   log_failure(failure, kServerLogTarget, "Stop signal failed");
                   server->stop();
                 });
  co_await server->run();
}

}  // namespace morva::server
