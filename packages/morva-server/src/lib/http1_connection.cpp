#include "http1_connection.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "morva/server/channels/async.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Browsers on localhost may carry sizeable cookies of other local services;
// Beast's default of 8 KiB would refuse them.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// What the read buffer may hold at once: a header of the limit's size plus
// one read beyond it. Body bytes move out of the buffer as they arrive, but a
// chunk's size line with its extensions and the trailer section after the
// last chunk must sit in it whole, and the parser bounds neither: without
// this, a client could make one connection buffer without end.
constexpr std::size_t kReadBufferLimit = 2 * std::size_t{kHeaderLimit};

// No route reads more than kJsonBodyLimit, and routes that read JSON refuse a
// larger body with their own answer; this bound only keeps a client from
// making the connection buffer without end, so it sits well above that.
constexpr std::uint64_t kTransportBodyLimit = 8 * 1024 * 1024;

// After refusing a request whose body was not read, the connection reads and
// drops what the client still sends for a moment before closing: closing with
// unread input makes the kernel send a reset, which can destroy the refusal
// before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// The answer to a request that could not be read, or nullopt when the client
// is simply gone (closed, reset, or closed in the middle of a message).
std::optional<HttpResponse> refusal_for(const boost::system::error_code& error) {
  if (error == http::error::body_limit) {
    return error_response(413, "request body is larger than " + std::to_string(kTransportBodyLimit) + " bytes");
  }
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    return error_response(431, "request header fields too large");
  }
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == asio::error::operation_aborted) return std::nullopt;
  if (error.category() == http::make_error_code(http::error::bad_method).category()) {
    return error_response(400, "malformed request");
  }
  return std::nullopt;
}

HttpRequest to_request(http::request<http::string_body>&& message) {
  HttpRequest request;
  request.method_text = std::string(message.method_string());
  request.method = parse_http_method(request.method_text);
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

template <class Body>
void copy_head(const HttpResponse& from, http::response<Body>& to, unsigned version) {
  to.version(version);
  to.result(static_cast<unsigned>(from.status));
  for (const auto& [name, value] : from.headers) to.insert(name, value);
}

// A stream writes what is ready in writes of about this size at most.
constexpr std::size_t kStreamBatchBytes = 64 * 1024;

// One chunk of the chunked transfer coding: size in hex, the bytes, CRLF.
void append_chunk(std::string& out, std::string_view bytes) {
  char size[20];
  int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  out.append(size, static_cast<std::size_t>(length));
  out.append(bytes);
  out.append("\r\n");
}

HttpResponse request_timeout() { return error_response(408, "request timeout"); }

}  // namespace

Http1Connection::Http1Connection(asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                                 const ServeOptions& options, std::string received)
    : stream_(std::move(socket)),
      buffer_(kReadBufferLimit),
      service_(std::move(service)),
      options_(options),
      deadline_(stream_.get_executor()),
      wake_timer_(stream_.get_executor()) {
  auto room = buffer_.prepare(received.size());
  asio::buffer_copy(room, asio::buffer(received));
  buffer_.commit(received.size());
}

void Http1Connection::request_stop(const std::shared_ptr<Http1Connection>& self) {
  self->stop_requested_ = true;
  asio::post(self->stream_.get_executor(), [self] {
    if (self->upgraded_) {
      self->takeover_.stopping = true;
      if (self->takeover_.on_stop) self->takeover_.on_stop();
    } else if (self->streaming_) {
      self->wake();
    } else if (!self->busy_) {
      self->stream_.close();
    }
  });
}

void Http1Connection::force_close(const std::shared_ptr<Http1Connection>& self) {
  asio::post(self->stream_.get_executor(), [self] { self->stream_.close(); });
}

void Http1Connection::arm(std::chrono::milliseconds limit) {
  timed_out_ = false;
  const std::uint64_t generation = ++deadline_generation_;
  deadline_.expires_after(limit);
  deadline_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
    // A time-out that raced with its operation's end belongs to no operation.
    if (error || generation != self->deadline_generation_) return;
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

void Http1Connection::disarm() {
  ++deadline_generation_;
  deadline_.cancel();
}

void Http1Connection::wake() {
  if (stream_waker_) stream_waker_->wake();
}

asio::awaitable<boost::system::error_code> Http1Connection::write_now(std::string_view bytes) {
  // The socket is non-blocking while a stream is written: what it takes at
  // once costs one system call and no trip through the scheduler; only what
  // it cannot take now waits for room.
  boost::system::error_code error;
  std::size_t written = stream_.socket().write_some(asio::buffer(bytes), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error = {};
    written = 0;
  }
  if (error || written == bytes.size()) co_return error;
  auto rest = bytes.substr(written);
  auto [rest_error, n] = co_await asio::async_write(stream_, asio::buffer(rest), kUseTuple);
  co_return rest_error;
}

asio::awaitable<void> Http1Connection::run(std::shared_ptr<Http1Connection> self) {
  bool unread_input = false;
  while (!self->stop_requested_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kTransportBodyLimit);
    self->busy_ = false;

    // The wait for a header starts after accept and after every answer, so
    // an idle keep-alive connection is bounded as well as a slow one.
    self->arm(self->options_.header_timeout);
    auto [read_error, header_bytes] =
        co_await http::async_read_header(self->stream_, self->buffer_, parser, kUseTuple);
    self->disarm();
    if (read_error && self->timed_out_) {
      // Silence is no request: close without a word. Half a header gets
      // told why the connection ends.
      if (self->buffer_.size() > 0 || parser.got_some()) {
        self->arm(self->options_.write_timeout);
        HttpResponse refusal = request_timeout();
        co_await self->write_answer(std::move(refusal), 11, false, false);
        self->disarm();
      }
      break;
    }
    if (!read_error) {
      self->busy_ = true;
      if (!parser.is_done()) {
        const auto& header = parser.get();
        auto expect = header.find(http::field::expect);
        self->arm(self->options_.write_timeout);
        if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, header.version()};
          auto [continue_error, n] = co_await http::async_write(self->stream_, go_on, kUseTuple);
          if (continue_error) break;
        }
        self->arm(self->options_.body_timeout);
        auto [body_error, body_bytes] = co_await http::async_read(self->stream_, self->buffer_, parser, kUseTuple);
        self->disarm();
        read_error = body_error;
        if (read_error && self->timed_out_) {
          self->arm(self->options_.write_timeout);
          HttpResponse refusal = request_timeout();
        co_await self->write_answer(std::move(refusal), 11, false, false);
          self->disarm();
          unread_input = true;
          break;
        }
      }
    }
    if (read_error) {
      if (auto refusal = refusal_for(read_error)) {
        self->arm(self->options_.write_timeout);
        co_await self->write_answer(std::move(*refusal), 11, false, false);
        self->disarm();
        unread_input = true;
      }
      break;
    }

    http::request<http::string_body> message = parser.release();
    bool keep_alive = message.keep_alive();
    unsigned version = message.version();
    HttpRequest request = to_request(std::move(message));
    bool head = request.method == HttpMethod::Head;
    HttpResponse response = co_await self->service_->handle(std::move(request));

    if (response.upgrade && response.status == 101) {
      if (auto* takeover = dynamic_cast<SocketTakeover*>(response.upgrade.get())) {
        self->upgraded_ = true;
        self->stream_mark_.set();
        self->takeover_.stopping = self->stop_requested_;
        self->takeover_.limits = self->options_;
        co_await takeover->run(self->stream_, response.headers, self->takeover_);
        break;
      }
      response = error_response(500, "internal error");
    }
    if (response.stream) {
      co_await self->write_stream(std::move(response), version, head);
      break;
    }
    keep_alive = keep_alive && !self->stop_requested_;
    self->arm(self->options_.write_timeout);
    auto write_error = co_await self->write_answer(std::move(response), version, keep_alive, head);
    self->disarm();
    if (write_error || !keep_alive) break;
  }
  co_await self->close(unread_input);
}

asio::awaitable<boost::system::error_code> Http1Connection::write_answer(HttpResponse response, unsigned version,
                                                                        bool keep_alive, bool head) {
  if (head) {
    // The service has put the GET body's length in content-length already.
    http::response<http::empty_body> message;
    copy_head(response, message, version);
    message.keep_alive(keep_alive);
    auto [error, n] = co_await http::async_write(stream_, message, kUseTuple);
    co_return error;
  }
  http::response<http::string_body> message;
  copy_head(response, message, version);
  message.body() = std::move(response.body);
  message.prepare_payload();
  message.keep_alive(keep_alive);
  auto [error, n] = co_await http::async_write(stream_, message, kUseTuple);
  co_return error;
}

// No time limit here: a stream lives as long as its client follows it, and a
// client that stops reading is noticed by the drain at shutdown at the latest.
asio::awaitable<void> Http1Connection::write_stream(HttpResponse response, unsigned version, bool head) {
  std::shared_ptr<StreamBody> body = std::move(response.stream);
  http::response<http::empty_body> message;
  copy_head(response, message, version);
  message.chunked(true);
  // The connection ends with the stream: what the client sent meanwhile has
  // been read and dropped by the watcher.
  message.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(message);
  auto [head_error, head_bytes] = co_await http::async_write_header(stream_, serializer, kUseTuple);
  if (head_error || head) co_return;

  // One wake hops onto the strand per burst: the notifier holds a wake that
  // finds no waiter, and further ones coalesce (the stream takes every frame
  // that is ready in one go).
  auto waker = std::make_shared<Notifier>(stream_.get_executor());
  stream_waker_ = waker;
  streaming_ = true;
  stream_mark_.set();
  body->set_waker(waker);
  boost::system::error_code ignored;
  stream_.socket().non_blocking(true, ignored);
  asio::co_spawn(stream_.get_executor(), watch_client(), asio::detached);

  bool clean_end = true;
  while (!client_gone_ && !stop_requested_) {
    // Every frame ready now goes out in one write, each as a chunk of its
    // own: under load a write per frame would cost a system call per event
    // and subscriber.
    std::string batch;
    BodyPoll next;
    do {
      next = body->poll(StreamBody::Clock::now());
      if (next.kind == BodyPoll::Kind::Frame) append_chunk(batch, next.frame);
    } while (next.kind == BodyPoll::Kind::Frame && batch.size() < kStreamBatchBytes);
    if (!batch.empty()) {
      if (auto error = co_await write_now(batch)) {
        clean_end = false;
        break;
      }
      if (next.kind == BodyPoll::Kind::End) break;
      continue;  // more may have come meanwhile
    }
    if (next.kind == BodyPoll::Kind::End) break;
    // The keep-alive timer is armed only when it would fire too late: a
    // frame moves the deadline later, and a timer that fires early costs one
    // pull that finds nothing, where re-arming it for every frame would cost
    // a timer operation per event and subscriber.
    if (next.deadline &&
        (wake_timer_.expiry() <= StreamBody::Clock::now() || *next.deadline < wake_timer_.expiry())) {
      wake_timer_.expires_at(*next.deadline);
      wake_timer_.async_wait([waker](const boost::system::error_code& error) {
        if (!error) waker->wake();
      });
    }
    co_await waker->wait();
  }
  wake_timer_.cancel();
  streaming_ = false;
  body->set_waker(nullptr);
  body.reset();  // the subscription ends here, not with the connection
  if (clean_end && !client_gone_) {
    auto last_chunk = http::make_chunk_last();
    co_await asio::async_write(stream_, last_chunk, kUseTuple);
  }
}

// While a stream is written, the only thing a client can still say is that
// it has gone; anything else it sends is dropped.
asio::awaitable<void> Http1Connection::watch_client() {
  auto self = shared_from_this();
  std::array<char, 4096> sink;
  // Bytes already buffered (a pipelined request) are no sign of life or death.
  for (;;) {
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(sink), kUseTuple);
    if (error) break;
  }
  client_gone_ = true;
  wake();
}

asio::awaitable<void> Http1Connection::close(bool unread_input) {
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (unread_input && stream_.socket().is_open()) {
    stream_.expires_after(kLingerTime);
    std::array<char, 16 * 1024> sink;
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      auto [error, n] = co_await stream_.async_read_some(asio::buffer(sink), kUseTuple);
      if (error) break;
      dropped += n;
    }
  }
  stream_.close();
}

}  // namespace morva::server
