// One HTTP/1.1 connection: reads requests one after another, hands each to the
// HttpService and writes its answer, until the client closes, asks to close,
// sends something unreadable, or the server stops. Pipelined requests wait in
// the read buffer and are answered in order.
//
// The connection's socket lives on a strand of its own: `run` and every
// posted stop request execute there, so the state below needs no lock.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "morva/server/http_message.h"
#include "morva/server/http_service.h"

namespace morva::server {

class Http1Connection {
 public:
  // `socket` must use a strand executor: the connection relies on it.
  // `received` holds bytes already read from it (while the protocol was
  // told apart), which are parsed first.
  Http1Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                  std::string received = {});

  // Serves the connection to its end; the coroutine keeps `self` alive.
  static boost::asio::awaitable<void> run(std::shared_ptr<Http1Connection> self);

  // Graceful: an idle connection closes now, one that is answering closes
  // after the answer (which then says "Connection: close"). Any thread.
  static void request_stop(const std::shared_ptr<Http1Connection>& self);
  // Closes the socket now, whatever is in progress. Any thread.
  static void force_close(const std::shared_ptr<Http1Connection>& self);

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  boost::asio::awaitable<boost::system::error_code> write_answer(HttpResponse response, unsigned version,
                                                                 bool keep_alive, bool head);
  boost::asio::awaitable<void> close(bool unread_input);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const HttpService> service_;
  // Set at once from any thread, so an answer already being computed goes
  // out with "Connection: close"; the closing itself happens on the strand.
  std::atomic<bool> stop_requested_{false};
  bool busy_ = false;            // strand only: between a request's header and its answer
};

}  // namespace morva::server
