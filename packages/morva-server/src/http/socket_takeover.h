// An upgrade answer that takes over an HTTP/1.1 connection's socket once the
// request has been accepted (the WebSocket). The connection keeps owning the
// socket and its task: the server's stop and its forced close reach the new
// protocol through the connection as they reach any other.
//
// Threads: everything here runs on the connection's strand.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/http_message.h"
#include "http/http_server.h"

namespace morva::server {

// What the connection tells the protocol that took it over.
struct TakeoverControl {
  bool stopping = false;          // the server stopped before `on_stop` was set
  std::function<void()> on_stop;  // called once when the server stops
  ServeOptions limits;            // the server's, for the new protocol to apply
};

class SocketTakeover : public ConnectionUpgrade {
 public:
  // Completes the handshake and speaks the new protocol on `stream` until it
  // ends. `answer_headers` are what the service put on the 101 answer (the
  // cross-origin headers).
  virtual boost::asio::awaitable<void> run(boost::beast::tcp_stream& stream, const HttpHeaders& answer_headers,
                                           TakeoverControl& control) = 0;
};

}  // namespace morva::server
