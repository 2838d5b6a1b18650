// A blocking HTTP/1.1 client on a plain loopback socket, for tests of the
// server on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "morva/model/json.h"

namespace morva::server::testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Connects `fd` to the server on 127.0.0.1 with `timeout` as its receive
// time-out and, when given, a small receive buffer (what the server sends
// then stays in its own buffers). False when it could not connect.
inline bool connect_loopback(int fd, std::uint16_t port, std::chrono::milliseconds timeout, int receive_buffer = 0) {
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Sends all of `bytes`; false when the connection would take no more.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A blocking client on a plain socket with a receive time-out, so that a
// server that never answers fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
      : port_(port), fd_(::socket(AF_INET, SOCK_STREAM, 0)), connected_(connect_loopback(fd_, port, timeout)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;

  bool connected() const { return connected_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  bool Send(std::string_view bytes) { return send_all(fd_, bytes); }

  std::string Request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                      std::string_view body = "") {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    text += extra_headers;
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
  }

  // Reads one whole final response (interim 1xx answers are skipped);
  // nullopt on time-out, close or garbage.
  std::optional<Response> Read(bool head = false) {
    for (;;) {
      auto response = ReadOne(head);
      if (!response || response->result_int() >= 200) return response;
    }
  }

  std::optional<Response> ReadOne(bool head) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code error;
        std::size_t used = parser.put(boost::asio::buffer(pending_), error);
        pending_.erase(0, used);
        if (error && error != boost::beast::http::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        if (!error && used > 0) continue;
      }
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Raw bytes up to and including the first `marker`, taken off what has
  // arrived; nullopt on time-out or close before it.
  std::optional<std::string> ReceiveThrough(std::string_view marker) {
    for (;;) {
      if (auto at = pending_.find(marker); at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      char chunk[16 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Every byte still to come, once the server has ended the connection;
  // nullopt on time-out or reset.
  std::optional<std::string> ReceiveUntilClose() {
    for (;;) {
      char chunk[16 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return std::exchange(pending_, {});
      if (n < 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // A receive buffer this small keeps a large answer in the server's send
  // buffer, so its write cannot finish while the test reads nothing.
  void ShrinkReceiveBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  // True when the server ends the connection (end of stream or reset)
  // before the time-out, with no further bytes.
  bool ClosedByServer() {
    if (!pending_.empty()) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline Json body_json(const std::optional<Response>& response) {
  if (!response) return Json();
  return parse_json(response->body()).value_or(Json());
}

}  // namespace morva::server::testing
