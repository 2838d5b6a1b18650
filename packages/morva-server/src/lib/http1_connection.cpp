#include "http1_connection.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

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

}  // namespace

Http1Connection::Http1Connection(asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                                 std::string received)
    : stream_(std::move(socket)), buffer_(kReadBufferLimit), service_(std::move(service)) {
  auto room = buffer_.prepare(received.size());
  asio::buffer_copy(room, asio::buffer(received));
  buffer_.commit(received.size());
}

void Http1Connection::request_stop(const std::shared_ptr<Http1Connection>& self) {
  self->stop_requested_ = true;
  asio::post(self->stream_.get_executor(), [self] {
    if (!self->busy_) self->stream_.close();
  });
}

void Http1Connection::force_close(const std::shared_ptr<Http1Connection>& self) {
  asio::post(self->stream_.get_executor(), [self] { self->stream_.close(); });
}

asio::awaitable<void> Http1Connection::run(std::shared_ptr<Http1Connection> self) {
  bool unread_input = false;
  while (!self->stop_requested_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kTransportBodyLimit);
    self->busy_ = false;

    auto [read_error, header_bytes] =
        co_await http::async_read_header(self->stream_, self->buffer_, parser, kUseTuple);
    if (!read_error) {
      self->busy_ = true;
      if (!parser.is_done()) {
        const auto& header = parser.get();
        auto expect = header.find(http::field::expect);
        if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, header.version()};
          auto [continue_error, n] = co_await http::async_write(self->stream_, go_on, kUseTuple);
          if (continue_error) break;
        }
        auto [body_error, body_bytes] = co_await http::async_read(self->stream_, self->buffer_, parser, kUseTuple);
        read_error = body_error;
      }
    }
    if (read_error) {
      if (auto refusal = refusal_for(read_error)) {
        co_await self->write_answer(std::move(*refusal), 11, false, false);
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
    keep_alive = keep_alive && !self->stop_requested_;
    auto write_error = co_await self->write_answer(std::move(response), version, keep_alive, head);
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
