// One HTTP/1.1 connection: reads requests one after another, hands each to the
// HttpService and writes its answer, until the client closes, asks to close,
// sends something unreadable or too slowly, or the server stops. Pipelined
// requests wait in the read buffer and are answered in order. A request whose
// body cannot be delimited beyond doubt is refused and ends the connection,
// so nothing after it is read as a request. A streamed answer (an event
// stream) goes out one chunk per frame (HTTP/1.0: bare frames, ended by the
// close) and ends the connection; an upgrade answer hands the connection to
// the new protocol. An answer is under the write time limit only while its
// client takes nothing at all: it is ended once its client has taken no
// byte (base/take_progress.h: what left the socket, not what the socket was
// given) for that long, however long the whole answer takes a reader that
// keeps taking and however slowly it takes; a slow reader gives way only
// where its room is needed (answer_budget.h). A request body is admitted by the server's body budget
// (body_budget.h) before any byte of it is read, and holds its room until its
// handler has ended; until admitted, the connection reads nothing more. A
// request head's room (the read buffer it is read into, its parsed fields) is
// reserved in the heads budget (head_budget.h) before each read and before the
// parse, until its handler has ended; past it, the connection waits without
// reading.
//
// The connection's socket lives on a strand of its own: `run` and every
// posted stop request execute there, so the state below needs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <tuple>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/socket_takeover.h"
#include "http/connection_marks.h"
#include "base/channels/async.h"
#include "http/http_message.h"
#include "http/http_server.h"
#include "http/http_service.h"
#include "http/answer_budget.h"
#include "http/body_budget.h"
#include "http/head_budget.h"

namespace morva::server {

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  // `socket` must use a strand executor: the connection relies on it.
  // `received` holds bytes already read from it (while the protocol was
  // told apart), which are parsed first. An answer is admitted against
  // `server_answers` until it has been written, a request body against
  // `bodies` until its handler has ended. The connection keeps `marks` up to
  // date.
  Http1Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                  const ServeOptions& options, std::shared_ptr<AnswerBudget> server_answers,
                  std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ConnectionMarks> marks,
                  std::string received = {}, std::shared_ptr<HeadBudget> heads = nullptr);

  // Serves the connection to its end; the coroutine keeps `self` alive.
  static boost::asio::awaitable<void> run(std::shared_ptr<Http1Connection> self);
  ~Http1Connection();

  // Graceful: an idle connection closes now, one that is answering closes
  // after the answer (which then says "Connection: close"), an event stream
  // ends after its current frame, a WebSocket is closed with 1001. Any thread.
  static void request_stop(const std::shared_ptr<Http1Connection>& self);
  // Closes the socket now, whatever is in progress. Any thread.
  static void force_close(const std::shared_ptr<Http1Connection>& self);

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  boost::asio::awaitable<boost::system::error_code> write_answer(HttpResponse response, unsigned version,
                                                                 bool keep_alive, bool head);
  // Writes what `serializer` serializes, a socket write at a time, each
  // moving the answer's progress on.
  template <class Serializer>
  boost::asio::awaitable<boost::system::error_code> write_serialized(Serializer& serializer);
  boost::asio::awaitable<bool> write_stream(HttpResponse response, unsigned version, bool head, bool keep_alive);
  boost::asio::awaitable<void> watch_client();
  // Writes all of `bytes` on the stream's non-blocking socket, each write
  // moving the answer's progress on; when the socket cannot take them at
  // once, what `on_wait` returns is held until the write is done or failed.
  boost::asio::awaitable<boost::system::error_code> write_now(
      const std::vector<boost::asio::const_buffer>& bytes,
      const std::function<std::shared_ptr<void>()>& on_wait = {});
  // Strand only: the answer about to be admitted and written; its progress
  // is `progress`. Returns its number.
  std::uint64_t begin_answer(std::shared_ptr<TakeProgress> progress);
  void end_of_answer();
  // Who holds answer number `answer`: its progress and its ender.
  AnswerHolder holder(std::uint64_t answer);
  // Any thread: ends answer number `answer` if it is still being written,
  // as a cut does (the connection closes without the last chunk), for a
  // client first to give way while the live account or the answer budgets
  // are short.
  std::function<void()> answer_ender(std::uint64_t answer);
  // Strand only.
  void end_answer(std::uint64_t answer);
  boost::asio::awaitable<void> close(bool unread_input);

  // The time limit of the operation about to start: when it passes, the
  // socket's operations are cancelled and `timed_out_` tells why.
  void arm(std::chrono::milliseconds limit);
  // The same for the answer being written, whose limit passes once its
  // client has taken nothing for `limit` (time the server had nothing to
  // send does not count).
  void arm_quiet(std::chrono::milliseconds limit);
  void disarm();
  // Strand only: the socket accepted `bytes` more of the answer.
  void wrote(std::size_t bytes);
  // Strand only: when the armed limit passes, as far as it is known at `now`.
  std::chrono::steady_clock::time_point armed_deadline(std::chrono::steady_clock::time_point now) const;
  // Strand only: the timer waits until `at`, replacing its current wait.
  void wait_until(std::chrono::steady_clock::time_point at);
  void on_deadline(std::uint64_t wait, const boost::system::error_code& error);
  // Reads a request head into the buffer and parses it: the room of each
  // read, then of the parsed head, is taken for `head` first. The error is
  // the read's or the parser's; the size is the head's.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_head(
      boost::beast::http::request_parser<boost::beast::http::string_body>& parser, HeadLease& head);
  // Waits until `head` holds `bytes`, with the armed limit paused meanwhile
  // (the wait is the server's): false when the connection closed meanwhile.
  boost::asio::awaitable<bool> wait_for_head_room(HeadLease& head, std::size_t bytes);
  // Once the head is parsed into `request`: a buffer grown for a long head
  // is given back, and the head holds what its parsed copies and the buffer
  // hold.
  void keep_parsed_head(HeadLease& head, const HttpRequest& request, std::size_t head_bytes);
  // Ends request number `request` for its stall, if its body is still
  // arriving: what a budget short of room calls.
  std::function<void()> stall_ender(std::uint64_t request);
  // Parses what the read buffer already holds of the body; need_more is no
  // error (the rest is read from the socket).
  boost::system::error_code parse_buffered_body(boost::beast::http::request_parser<boost::beast::http::string_body>& parser);
  // Reads the request's body, once the body budget has admitted it into
  // `body`: what the read buffer holds first, then the socket within the
  // body's time limit. A body ended for its pace (or the limit) leaves
  // `timed_out_` set.
  boost::asio::awaitable<boost::system::error_code> receive_body(
      boost::beast::http::request_parser<boost::beast::http::string_body>& parser, BodyLease& body,
      std::uint64_t request, HeadLease& head);
  // Reads the rest of the body from the socket.
  boost::asio::awaitable<boost::system::error_code> read_body(
      boost::beast::http::request_parser<boost::beast::http::string_body>& parser, BodyLease& body);
  // Waits, reading nothing, until the body budget admits `body`: false when
  // the connection closed meanwhile.
  boost::asio::awaitable<bool> wait_for_admission(BodyLease& body);
  // Strand only: a budget ends the body of request number `request` (408),
  // if it is still arriving: the body budget for falling behind its pace
  // (`paced`), the heads budget for a head whose body does not come.
  void end_stalled_body(std::uint64_t request, bool paced = false);
  // Strand only: ends the current wait of a stream.
  void wake();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const HttpService> service_;
  ServeOptions options_;
  std::shared_ptr<AnswerBudget> server_answers_;
  const std::shared_ptr<BodyBudget> bodies_;
  boost::asio::steady_timer body_room_;  // strand only: cancelled when the body budget admits the body
  const std::shared_ptr<HeadAccount> head_account_;
  boost::asio::steady_timer head_room_;  // strand only: cancelled when the heads budget grants room
  // Set at once from any thread, so an answer already being computed goes
  // out with "Connection: close"; the closing itself happens on the strand.
  std::atomic<bool> stop_requested_{false};
  bool busy_ = false;            // strand only: between a request's header and its answer
  bool streaming_ = false;       // strand only: an event stream is being written
  bool upgraded_ = false;        // strand only: another protocol owns the socket
  TakeoverControl takeover_;     // strand only
  // One wait covers many operations: arming only moves `deadline_at_`, and
  // the timer, which never waits past it, looks again when it fires early. A
  // timer wait started and cancelled per operation cost several scheduler
  // hand-offs per request (`bench/serve.sh`).
  boost::asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point deadline_at_;  // strand only: the armed limit
  // Strand only: set while the armed limit follows the answer's progress.
  std::optional<std::chrono::milliseconds> quiet_limit_;
  bool armed_ = false;                                 // strand only
  bool timer_waiting_ = false;                         // strand only: a wait is pending
  std::uint64_t timer_wait_ = 0;                       // strand only: numbers the waits
  bool timed_out_ = false;                             // strand only
  bool paced_out_ = false;  // strand only: the body was ended for its pace, not the time limit
  std::uint64_t requests_read_ = 0;     // strand only: numbers the requests
  std::uint64_t arriving_request_ = 0;  // strand only: the one whose body is being read, 0 for none
  boost::asio::steady_timer wake_timer_;   // strand only: a stream's keep-alive
  std::shared_ptr<Notifier> stream_waker_;  // strand only: set while a stream is written
  bool client_gone_ = false;               // strand only: seen while streaming
  // Strand only: the answer being written (0: none), numbered from 1, and
  // how far its client keeps up; while its body waits for the server, since
  // when.
  std::uint64_t answers_begun_ = 0;
  std::uint64_t writing_answer_ = 0;
  std::shared_ptr<TakeProgress> answer_progress_;
  std::optional<std::chrono::steady_clock::time_point> server_waiting_since_;
  const std::shared_ptr<ConnectionMarks> marks_;  // read by the server to make room at its cap
  // What the client took of the socket's output, read by whoever judges an
  // answer's progress; let go of the socket before it closes.
  const std::shared_ptr<SocketTakeProbe> take_probe_;
};

}  // namespace morva::server
