// One cleartext HTTP/2 connection (prior knowledge): the client's preface has
// been read already; frames are parsed and written by libnghttp2, and every
// request becomes an `HttpRequest` for the same HttpService that HTTP/1.1
// connections use, with ":authority" as the Host the screen checks.
//
// Each request runs in a coroutine of its own on the connection's strand. A
// stream the client resets has its handler cancelled where it waits; the
// handler still counts toward the concurrency bound until it has ended, and
// while that many run the connection reads no input, so a client resetting
// streams as fast as it opens them cannot start unbounded work.
//
// An ordinary answer is admitted against the answer budgets (answer_budget.h)
// as its handler ends, and a read's answered 503 when it does not fit (a
// change is judged before its handler runs); what a slow reader has taken of
// it is freed by halves as it goes out.
//
// A request head is reserved in the heads budget (head_budget.h) field by
// field as HPACK decodes it, before it is copied; a stream whose next field
// finds no room is refused (REFUSED_STREAM: the client may send it again),
// rather than the connection stopping to read, which would hold back the
// bodies of its other streams too. The head holds its room until the handler
// that was given the request has ended, or the stream was refused.
//
// A request body is admitted by the server's body budget (body_budget.h)
// before its client may send more than its stream's first window: that
// window is never given back, and grows to the body's length once admitted.
// It holds that room until its handler ends.
//
// Each answer's client has a progress (base/take_progress.h), moved on as
// the client takes its stream's DATA off the socket (what the socket was
// given less what its kernel still holds, read whenever a judgement is made),
// and the connection's own, as its client takes the output. DATA past a
// stream's first window went out because the client opened its window: the
// client's own steps, which may carry its mark ahead by up to the window. What a stalled peer makes the connection hold
// counts in the live account (base/channels/live_account.h), as an event
// stream's frames do: a growing answer's frame from the moment its stream's
// window cannot take the rest of it (that stream alone is reset when its
// client is first to give way), and the output gathered for the
// socket while the socket cannot take it (the connection is closed). DATA
// goes out from the answers' own texts, never through nghttp2's buffer.
//
// The connection's socket lives on a strand of its own: `run`, the handlers
// and every posted stop request execute there, so nothing below needs a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/channels/wake_gate.h"
#include "http/connection_marks.h"
#include "http/http_service.h"
#include "http/answer_body.h"
#include "http/answer_budget.h"
#include "http/body_budget.h"
#include "http/head_budget.h"
#include "http/outgoing_bytes.h"

struct nghttp2_session;

namespace morva::server {

// The 24 bytes that open every HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How long a peer may keep resources without making progress. Event streams
// are exempt from the answer bound: they never finish by themselves.
struct Http2Bounds {
  // The first SETTINGS frame after the preface; and, with no stream open,
  // the time after the last stream's end (or the start) at which the
  // connection says GOAWAY. Only streams count: PING and SETTINGS frames,
  // which any client can send without end, do not keep a connection open.
  std::chrono::milliseconds idle{30'000};
  // A request whose body has not ended this long after its HEADERS is reset,
  // and the connection says GOAWAY.
  std::chrono::milliseconds request{60'000};
  // An answer of its own end whose client has taken nothing at all this
  // long (time the server had nothing to send does not count) is reset,
  // however long the whole answer takes a client that keeps taking, and
  // however slowly it takes.
  std::chrono::milliseconds answer{60'000};
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // `socket` must use a strand executor; `received` holds the bytes read so
  // far, the preface first. Answers are admitted against a budget of
  // `answer_budget` bytes of the connection's own and `server_answers`,
  // request bodies against `bodies`. The connection keeps `marks` up to date.
  Http2Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                  std::string received, Http2Bounds bounds, std::shared_ptr<AnswerBudget> server_answers,
                  std::size_t answer_budget, std::shared_ptr<BodyBudget> bodies,
                  std::shared_ptr<ConnectionMarks> marks, std::shared_ptr<HeadBudget> heads = nullptr);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection to its end; the coroutine keeps `self` alive.
  static boost::asio::awaitable<void> run(std::shared_ptr<Http2Connection> self);

  // Graceful: GOAWAY naming the last stream taken; streams in progress
  // finish (event streams end), then the connection closes. Any thread.
  static void request_stop(const std::shared_ptr<Http2Connection>& self);
  // Closes the socket now, whatever is in progress. Any thread.
  static void force_close(const std::shared_ptr<Http2Connection>& self);

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  struct Stream;

 private:
  class StreamWaker;
  using Clock = std::chrono::steady_clock;

  // nghttp2's callbacks, forwarded to the members below.
  friend struct Http2Callbacks;

  bool feed(const std::uint8_t* data, std::size_t size);
  boost::asio::awaitable<void> flush();
  // Writes the output gathered: at once what the socket takes now, and only
  // the rest through a wait, during which the output counts as stalled in
  // the live account (base/channels/live_account.h).
  boost::asio::awaitable<boost::system::error_code> write_output();
  // Appends bytes [from, from + n) of `frame` to the output.
  void append_frame_bytes(const StreamFrame& frame, std::size_t from, std::size_t n);
  // The socket accepted `bytes` more of the output.
  void wrote(std::size_t bytes);
  // Any thread: the live account ends a connection whose client has not
  // taken its output for longest; strand only for the second.
  std::function<void()> stalled_output_ender();
  void end_stalled_output();
  boost::asio::awaitable<void> watch_bounds();
  // The handler of one request: leaves its answer, admitted, in the stream
  // (none when it was cancelled with its stream).
  static boost::asio::awaitable<void> handle_stream(std::shared_ptr<Http2Connection> self,
                                                    std::shared_ptr<Stream> stream);
  // After the handler's coroutine has ended: the stream goes on without it.
  void on_handler_end(Stream& stream);

  // Takes one PING or SETTINGS from the budget; false when it is spent.
  bool take_control_frame();
  bool take_stream_reset();
  void begin_stream(std::int32_t id);
  void on_header(Stream& stream, std::string_view name, std::string_view value);
  // Copies one decoded field into the stream's request, its room taken
  // first: false when the heads budget has none.
  bool keep_field(Stream& stream, std::string_view name, std::string_view value);
  // Frees what the stream holds of its head, and its room.
  void free_head(Stream& stream);
  // The heads budget ends a head whose body does not come: its stream is
  // reset, if its request is still arriving.
  void end_stalled_head(std::int32_t id);
  void on_body_bytes(Stream& stream, std::string_view data);
  void on_request_end(const std::shared_ptr<Stream>& stream);
  void on_stream_close(std::int32_t id);
  void start_ready();
  // Keeps the marks and the idle clock in step with the open streams.
  void note_streams();
  // Keeps the marks in step with the streams, the handlers and the output.
  void note_marks();
  // A request head without its end: its body asks the body budget for room.
  void admit_body(Stream& stream);
  // Admitted: the stream's window opens to the room its body holds.
  void open_body(Stream& stream);
  static bool waits_for_room(const Stream& stream);
  // Waiting bodies look again at `when`: for bodies falling behind, and
  // their own admission.
  void look_for_room_at(Clock::time_point when);
  // The body budget ends a body that fell behind its pace: its stream is
  // reset, if its request is still arriving.
  void end_stalled_stream(std::int32_t id);
  void on_body_room();
  std::function<void()> body_room_waker();
  // Gives back what the stream's body holds of the budget.
  void drop_body(Stream& stream);
  void dispatch(const std::shared_ptr<Stream>& stream);
  // The answer itself when the budgets admit it, the 503 otherwise.
  HttpResponse admit(Stream& stream, HttpResponse response);
  void submit(Stream& stream, HttpResponse response);
  // Refuses a stream whose head has more than kMaxHeadFields fields.
  void reset_for_fields(Stream& stream);
  // Refuses a stream whose head found no room in the heads budget.
  void reset_for_head_room(Stream& stream);
  void refuse(Stream& stream, HttpResponse response);
  // The stream's data source has nothing now: wait for its waker or until
  // `deadline`.
  void defer_stream(Stream& stream, std::optional<StreamBody::Clock::time_point> deadline);
  void resume_stream(std::int32_t id);
  void end_body(Stream& stream);
  // Any thread: resets stream `id` alone and drops its answer, for a client
  // first to give way while the live account or the answer budgets are
  // short (its holder's end; routes/stream.cpp).
  std::function<void()> stalled_answer_ender(std::int32_t id);
  // Strand only.
  void end_stalled_answer(std::int32_t id);
  // Strand only: the stream's body waited for the server until now, which
  // its client is not behind for.
  static void end_server_wait(Stream& stream);
  // How long the stream's client has taken nothing of its answer at `now`.
  static Clock::duration answer_quiet(const Stream& stream, Clock::time_point now);
  // The stream's frame went out in part: what it holds counts as stalled
  // until the rest is sent.
  void hold_partial_frame(Stream& stream);
  // Frees an ordinary answer that will not be sent, and its budget.
  void drop_answer(Stream& stream);
  void start_flush();
  void finish_if_done();
  // Says GOAWAY (once): the streams open finish, then the connection closes.
  void go_away();
  void close_socket();

  boost::asio::ip::tcp::socket socket_;
  // Its loop's, read once: every stream's waker checks it.
  const WakeGate::Open wake_gate_ = wake_gate_of(socket_.get_executor());
  std::shared_ptr<const HttpService> service_;
  std::string received_;
  Http2Bounds bounds_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<AnswerBudget> server_answers_;
  std::shared_ptr<AnswerBudget> answers_;
  const std::shared_ptr<BodyBudget> bodies_;
  const std::shared_ptr<HeadAccount> head_account_;

  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t running_handlers_ = 0;
  std::size_t early_body_bytes_ = 0;  // see kEarlyBodyBytes
  bool settings_received_ = false;
  bool writing_ = false;
  // New answer frame bytes pulled in the frame writer's current pass, and
  // the streams deferred to the next pass once they reached its bound.
  std::size_t pass_frame_bytes_ = 0;
  std::vector<std::int32_t> pass_deferred_;
  bool stopping_ = false;
  bool closed_ = false;
  bool send_buffer_bounded_ = false;  // the socket carries an event stream
  Clock::time_point started_;
  Clock::time_point last_stream_activity_;  // a stream opened or ended, or a handler ended
  double control_budget_ = 1000;
  Clock::time_point control_refilled_;
  double resets_left_;  // streams the peer may still reset at once
  Clock::time_point resets_refilled_;
  bool reset_flood_ = false;  // the peer was told it floods
  // What the next socket write sends: frames nghttp2 serialised, copied,
  // and DATA from the answers' own texts, which `output_texts_` names
  // (`output_shared_` bytes of the output lie in them).
  OutgoingBytes output_;
  std::vector<SharedText> output_texts_;
  std::size_t output_shared_ = 0;
  // How far the client takes what the socket is given; the time between
  // writes, with nothing to write, is the server's.
  const std::shared_ptr<TakeProgress> output_progress_ = std::make_shared<TakeProgress>();
  Clock::time_point output_idle_since_;
  // The output's hold in the live account while the socket cannot take it,
  // registered once (answer_body.h).
  std::optional<AnswerStall> output_stall_;
  // Cancelled whenever a handler ends, waking a reader that waits for room.
  boost::asio::steady_timer handler_ended_;
  boost::asio::steady_timer bounds_timer_;
  boost::asio::steady_timer body_room_timer_;  // when to ask the body budget again
  // What the server reads to make room at its cap (the stream mark is set
  // while every open stream is an event stream and no handler runs).
  const std::shared_ptr<ConnectionMarks> marks_;
  // What the client took of the socket's output, each stream's and in all;
  // let go of the socket before it closes.
  const std::shared_ptr<SocketTakeProbe> take_probe_;
};

}  // namespace morva::server
