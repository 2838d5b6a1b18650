#include "http/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <array>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "base/channels/waker.h"
#include "http/answer_body.h"
#include "http/stream_socket.h"
#include "morva/server/logging.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Streams a client may have open at once; also the bound on handlers that
// run at once, reset ones included (see the header).
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// The same bound as HTTP/1.1's header limit: a larger list is answered 431.
constexpr std::size_t kMaxHeaderListSize = 64 * 1024;
// The HPACK dynamic table a client may make the decoder keep: the
// protocol's default, said outright as it is what a connection holds beside
// the heads budget whatever it sends (one 4,000-byte field named by index
// costs a byte on the wire, but its decoded copies are reserved as any).
constexpr std::uint32_t kHeaderTableSize = 4096;
// The request bytes a stream may send. No route reads more than the JSON
// body limit; this bound only keeps a client from making the server buffer
// without end. A larger body is refused (413), before any of it is read when
// it says its length; one that does not is given this much room.
constexpr std::size_t kStreamBodyLimit = 8 * 1024 * 1024;
// A stream may send its first window (65,535 bytes, the protocol's) before
// its body is admitted. Up to this much of such bytes per connection (the
// first windows of four bodies waiting side by side) give the connection's
// window back at once, so that they do not hold up the connection's
// admitted bodies; past it they hold it until admitted, so that a
// connection's bodies waiting for room hold at most this and one connection
// window between them.
constexpr std::size_t kEarlyBodyBytes = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// PING and SETTINGS frames a peer may send in a burst, and how many more per
// second. Each asks for an answer; a peer that sends them without end (and
// reads the answers) would keep a core busy for nothing.
constexpr double kControlFrameBurst = 1000;
constexpr double kControlFramesPerSecond = 100;
// Streams a peer may reset in a burst, and how many more per second: the
// library's own limit, met here first so that the GOAWAY says the peer
// floods (ENHANCE_YOUR_CALM); the library's, twice as wide, stays behind it
// and would say INTERNAL_ERROR, which blames the server.
constexpr double kStreamResetBurst = 1000;
constexpr double kStreamResetsPerSecond = 33;
// Output gathered from the frame writer before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// New answer frames one pass of the frame writer may pull before the
// connection's other streams wait for the next pass, which comes after the
// pass's write and a turn of the executor. A peer's 1-byte windows make each
// stream add ~10 bytes to the batch: unbounded, one pass would build a frame
// (up to ~2 MB, one large row) for each of its hundred streams on one thread
// before the live account's ends of stalled streams, posted to the strand,
// could run, nor other connections' work on that thread. One batch, as a
// fast reader's pass pulls anyway; the first frame of a pass always goes,
// however large (bench/hostile_readers.sh: h2-window-large, h2-window-readers;
// bench/http2.sh for the large read).
constexpr std::size_t kPassFrameBytes = kWriteBatch;
// A DATA frame's slice of a shared text at least this long is written from
// the text itself; a shorter one is copied beside the frame headers, which
// costs less than an iovec of its own and does not keep a whole frame's text
// alive for a few bytes (a peer's 1-byte window).
constexpr std::size_t kSharedSliceMin = 4 * 1024;
// How often the bounds are checked: a fraction of the shortest bound.
constexpr int kBoundChecksPerPeriod = 4;

bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Connection::Stream {
  std::int32_t id = 0;
  HttpRequest request;
  std::optional<std::string> authority;
  std::size_t header_bytes = 0;
  std::size_t header_fields = 0;
  bool headers_too_large = false;
  bool too_many_fields = false;
  bool no_head_room = false;  // a field found no room in the heads budget
  HeadLease head;             // the room of the fields kept in `request` and `authority`
  std::size_t head_cost = 0;  // what those fields cost, as reserved
  bool request_complete = false;
  bool refused = false;   // answered by the connection itself
  bool answered = false;  // a handler has been started or a response submitted
  bool handler_running = false;
  bool reset_after_answer = false;
  bool closed = false;
  Clock::time_point opened;
  std::optional<Clock::time_point> answer_ready;  // ordinary answer waiting to be sent
  std::string out;
  std::size_t out_sent = 0;
  AnswerLease lease;  // what `out` holds of the budgets
  BodyLease body_lease;             // the room the request body holds of the body budget
  bool body_open = false;           // admitted, and its window given
  std::size_t window_given = NGHTTP2_INITIAL_WINDOW_SIZE;  // stream window given in all
  // Body bytes sent in the stream's first window while it waits for
  // admission: within the connection's allowance (`early`), or holding the
  // connection's window (`unacknowledged`).
  std::size_t early = 0;
  std::size_t unacknowledged = 0;
  // Bound to the handler's coroutine, whose cancellation state lives in it.
  asio::cancellation_signal cancel;
  std::optional<HttpResponse> answer;  // the handler's, until it has ended
  // A streamed answer: pulled frame by frame as the flow-control window
  // allows, so a client that reads slowly makes the session's channel lag
  // instead of making this buffer grow.
  std::shared_ptr<StreamBody> body;
  StreamFrame frame;  // the frame of `body` being sent, `out_sent` of it so far
  // Where the DATA frame nghttp2 is writing now starts, in `frame` or `out`:
  // its bytes are appended to the output when it is written (send_data).
  std::size_t sending_from = 0;
  std::shared_ptr<void> stall;  // while `frame` went out only in part
  // How far the answer's client keeps up: its body's own, or one made for
  // a built answer; moved on as the client takes its DATA off the socket.
  std::shared_ptr<TakeProgress> progress;
  std::uint64_t data_sent = 0;  // DATA payload given to the output in all
  std::function<void()> ender;  // its stalled_answer_ender, made at its first stall
  // Since when its body has had nothing to send, until it is resumed. (A
  // turn held back by the pass bound is not counted: it lasts a turn of the
  // executor, and a client that takes makes up for it with its next bytes.)
  std::optional<Clock::time_point> server_waiting_since;
  bool deferred = false;                        // the data source said "deferred"
  std::unique_ptr<asio::steady_timer> due;      // the body's next deadline (keep-alive)
};

// Tells the connection, from whichever thread publishes, that a stream's body
// may have a frame; wakes coalesce until the posted one has run.
class Http2Connection::StreamWaker final : public Waker {
 public:
  StreamWaker(std::weak_ptr<Http2Connection> connection, std::int32_t id, WakeGate::Open open)
      : connection_(std::move(connection)), id_(id), open_(std::move(open)) {}
  void wake() override {
    if (!wakes_open(open_) || posted_->exchange(true)) return;
    if (auto connection = connection_.lock()) {
      asio::post(connection->executor(), [connection, id = id_, posted = posted_] {
        posted->store(false);
        connection->resume_stream(id);
      });
    }
  }

 private:
  std::weak_ptr<Http2Connection> connection_;
  std::int32_t id_;
  const WakeGate::Open open_;  // closed: the loop is being torn down
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
};

// The C callbacks of nghttp2; each forwards to its connection.
struct Http2Callbacks {
  static Http2Connection& of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static std::shared_ptr<Http2Connection::Stream> find(Http2Connection& connection, std::int32_t id) {
    auto it = connection.streams_.find(id);
    return it == connection.streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user_data).begin_stream(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    // Trailers are read and dropped: no route reads them.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& connection = of(user_data);
    if (auto stream = find(connection, frame->hd.stream_id)) {
      connection.on_header(*stream, {reinterpret_cast<const char*>(name), namelen},
                           {reinterpret_cast<const char*>(value), valuelen});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& connection = of(user_data);
    if (auto stream = find(connection, stream_id)) {
      connection.on_body_bytes(*stream, {reinterpret_cast<const char*>(data), len});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = of(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS) connection.settings_received_ = true;
    bool asks_answer = (frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_PING) &&
                       !(frame->hd.flags & NGHTTP2_FLAG_ACK);
    if (asks_answer && !connection.take_control_frame()) {
      nghttp2_session_terminate_session(connection.session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM && !connection.reset_flood_ && !connection.take_stream_reset()) {
      // As the library's limit would: once, and no stream past the last one
      // taken.
      connection.reset_flood_ = true;
      nghttp2_submit_goaway(connection.session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(connection.session_), NGHTTP2_ENHANCE_YOUR_CALM,
                            nullptr, 0);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = find(connection, frame->hd.stream_id);
    if (!stream) return 0;
    // The size rule's answer first: a list over it says so whatever its count.
    if (frame->hd.type == NGHTTP2_HEADERS && stream->headers_too_large && !stream->refused) {
      connection.refuse(*stream, error_response(431, "request header fields too large"));
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && stream->too_many_fields && !stream->refused) {
      connection.reset_for_fields(*stream);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && stream->no_head_room && !stream->refused) {
      connection.reset_for_head_room(*stream);
      return 0;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->head.stop_awaiting();
      connection.on_request_end(stream);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
               !stream->refused) {
      connection.admit_body(*stream);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (auto stream = find(of(user_data), frame->hd.stream_id); stream && stream->reset_after_answer) {
      stream->reset_after_answer = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    of(user_data).on_stream_close(stream_id);
    return 0;
  }

  // Says how many bytes the next DATA frame of the stream carries; they are
  // not copied here but appended to the output by send_data, from the frame's
  // own text (NO_COPY): a large answer costs no copy into nghttp2's buffer
  // and another out of it (bench/http2.sh, server CPU of a large read).
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    auto& stream = *static_cast<Http2Connection::Stream*>(source->ptr);
    if (stream.body && stream.out_sent == stream.frame.size()) {
      stream.stall.reset();
      stream.frame = {};
      stream.out_sent = 0;
      auto& connection = of(user_data);
      if (!connection.stopping_ && connection.pass_frame_bytes_ >= kPassFrameBytes) {
        // Its next frame waits for the next pass (flush resumes it).
        stream.deferred = true;
        connection.pass_deferred_.push_back(stream.id);
        return NGHTTP2_ERR_DEFERRED;
      }
      BodyPoll next = of(user_data).stopping_ ? BodyPoll::end() : stream.body->poll(StreamBody::Clock::now());
      if (next.kind == BodyPoll::Kind::Pending) {
        of(user_data).defer_stream(stream, next.deadline);
        return NGHTTP2_ERR_DEFERRED;
      }
      if (next.kind == BodyPoll::Kind::Abort) {
        // Only this stream is reset; the connection's others go on.
        of(user_data).end_body(stream);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      if (next.kind == BodyPoll::Kind::End) {
        stream.answer_ready.reset();  // an answer that ends by itself is sent
        stream.lease.release();
        of(user_data).end_body(stream);
      } else {
        stream.frame = std::move(next.frame);
        connection.pass_frame_bytes_ += stream.frame.size();
      }
    }
    const std::size_t size = stream.body ? stream.frame.size() : stream.out.size();
    const std::size_t n = std::min(length, size - stream.out_sent);
    stream.sending_from = stream.out_sent;
    stream.out_sent += n;
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // The window cannot take the rest of the frame: what the stream holds
    // counts as stalled from now on, until the window opens.
    if (stream.body && stream.out_sent < stream.frame.size()) of(user_data).hold_partial_frame(stream);
    // The client takes answers: its window is open.
    if (n > 0) of(user_data).marks_->answer_blocked.clear();
    if (!stream.body && stream.out_sent == stream.out.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Writes the DATA frame read_body sized: its header, then its bytes.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source* source, void* user_data) {
    auto& connection = of(user_data);
    auto& stream = *static_cast<Http2Connection::Stream*>(source->ptr);
    // The frame is the stream's client's to take. Past its first window it
    // went out because the client opened the window again: a step of its
    // own, judged as such (base/take_progress.h).
    const std::uint32_t window =
        nghttp2_session_get_remote_settings(connection.session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
    const bool reopened = stream.data_sent >= window;
    stream.data_sent += length;
    const std::size_t padding = frame->data.padlen;
    connection.take_probe_->queued(9 + length + padding, stream.progress, window, reopened);
    connection.output_.copy({reinterpret_cast<const char*>(framehd), 9});
    // No padding is ever asked for; written as the protocol says all the same.
    if (padding > 0) connection.output_.copy(std::string(1, static_cast<char>(padding - 1)));
    if (stream.body) {
      connection.append_frame_bytes(stream.frame, stream.sending_from, length);
      if (stream.out_sent == stream.frame.size()) {
        // All of it is in the output now, which holds what it still needs:
        // the stream keeps nothing of it while it waits for its next frame.
        stream.stall.reset();
        stream.frame = {};
        stream.out_sent = 0;
      }
    } else {
      connection.output_.copy(std::string_view(stream.out).substr(stream.sending_from, length));
      if (stream.out_sent == stream.out.size()) {
        stream.answer_ready.reset();
        stream.out = std::string();
        stream.out_sent = 0;
        stream.lease.release();
      } else if (stream.lease.bytes() > 0 && stream.out_sent >= kSmallAnswerBytes &&
                 stream.out_sent >= stream.out.size() - stream.out_sent) {
        // Half of it gone: the rest moves to a buffer of its own size and
        // the sent half is freed, so a slow reader holds what it has not
        // read, and the copies of one answer add up to its size at most.
        stream.out = stream.out.substr(stream.out_sent);
        stream.out_sent = 0;
        stream.lease.shrink_to(stream.out.size());
      }
    }
    if (padding > 1) connection.output_.copy(std::string(padding - 1, '\0'));
    // A full batch goes to the socket before nghttp2 packs the next frame.
    return connection.output_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
  }
};

namespace {

// One set of callbacks and options for every connection.
struct SessionTemplate {
  SessionTemplate() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, &Http2Callbacks::send_data);
    nghttp2_option_new(&option);
    // Closed streams are forgotten at once instead of kept for priorities:
    // priorities are switched off, and the kept ones are memory a peer grows.
    nghttp2_option_set_no_closed_streams(option, 1);
    // Window is given by hand: a stream's once its body is admitted.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // The CONTINUATION limit stays at the library's default, and the
    // reset-rate limit behind ours (the fixes for rapid reset and
    // CONTINUATION floods).
    nghttp2_option_set_stream_reset_rate_limit(option, static_cast<std::uint64_t>(2 * kStreamResetBurst),
                                               static_cast<std::uint64_t>(2 * kStreamResetsPerSecond));
  }
  ~SessionTemplate() {
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
};

const SessionTemplate& session_template() {
  static const SessionTemplate once;
  return once;
}

}  // namespace

Http2Connection::Http2Connection(asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                                 std::string received, Http2Bounds bounds,
                                 std::shared_ptr<AnswerBudget> server_answers, std::size_t answer_budget,
                                 std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ConnectionMarks> marks,
                                 std::shared_ptr<HeadBudget> heads)
    : socket_(std::move(socket)),
      service_(std::move(service)),
      received_(std::move(received)),
      bounds_(bounds),
      server_answers_(std::move(server_answers)),
      answers_(std::make_shared<AnswerBudget>(answer_budget)),
      bodies_(std::move(bodies)),
      head_account_(std::make_shared<HeadAccount>(heads ? std::move(heads)
                                                        : std::make_shared<HeadBudget>(kServerHeadBudget))),
      started_(Clock::now()),
      last_stream_activity_(started_),
      control_refilled_(started_),
      resets_left_(kStreamResetBurst),
      resets_refilled_(started_),
      output_idle_since_(started_),
      handler_ended_(socket_.get_executor()),
      bounds_timer_(socket_.get_executor()),
      body_room_timer_(socket_.get_executor()),
      marks_(std::move(marks)),
      take_probe_(std::make_shared<SocketTakeProbe>(socket_.native_handle(), output_progress_)) {
  output_progress_->follow_with(take_probe_);
  const auto& t = session_template();
  nghttp2_session_server_new2(&session_, t.callbacks, this, t.option);
  // The first stream window stays the protocol's: a smaller one takes
  // effect only once the client has read it, and leaves the window of a
  // stream it sent on meanwhile below zero, which clients in use (httpx)
  // take for room to send.
  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderListSize)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Http2Connection::~Http2Connection() {
  take_probe_->detach();
  nghttp2_session_del(session_);
}

void Http2Connection::request_stop(const std::shared_ptr<Http2Connection>& self) {
  asio::post(self->executor(), [self] {
    if (self->stopping_ || self->closed_) return;
    self->stopping_ = true;
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    // Event streams end after their current frame, with END_STREAM.
    for (auto& [id, stream] : self->streams_) {
      if (stream->body) self->resume_stream(id);
    }
    self->start_flush();
  });
}

void Http2Connection::force_close(const std::shared_ptr<Http2Connection>& self) {
  asio::post(self->executor(), [self] { self->close_socket(); });
}

asio::awaitable<void> Http2Connection::run(std::shared_ptr<Http2Connection> self) {
  boost::system::error_code ignored;
  self->socket_.non_blocking(true, ignored);  // see write_output
  asio::co_spawn(self->executor(), self->watch_bounds(), asio::detached);
  std::string first = std::exchange(self->received_, {});
  bool open = self->feed(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
  if (open) co_await self->flush();
  std::array<std::uint8_t, kReadChunk> chunk;
  while (open && !self->closed_) {
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) break;
    if (self->running_handlers_ >= kMaxConcurrentStreams) {
      // No input while the bound is reached; a handler's end wakes us.
      self->handler_ended_.expires_at(Clock::time_point::max());
      co_await self->handler_ended_.async_wait(kUseTuple);
      continue;
    }
    auto [error, n] = co_await self->socket_.async_read_some(asio::buffer(chunk), kUseTuple);
    if (error) break;
    open = self->feed(chunk.data(), n);
    co_await self->flush();
  }
  self->close_socket();
}

bool Http2Connection::feed(const std::uint8_t* data, std::size_t size) {
  ssize_t consumed = nghttp2_session_mem_recv(session_, data, size);
  // A negative result is fatal (a flood, a bad preface, memory): nghttp2 has
  // queued the GOAWAY it could, so the last flush still sends it.
  if (consumed < 0) {
    start_flush();
    return false;
  }
  start_ready();
  return true;
}

void Http2Connection::start_ready() {
  // Requests whose end arrived start in stream order, up to the bound.
  std::vector<std::shared_ptr<Stream>> ready;
  for (auto& [id, stream] : streams_) {
    // A body that came whole before its admission waits for it all the same.
    if (stream->request_complete && !stream->answered && !stream->closed && !waits_for_room(*stream) &&
        running_handlers_ + ready.size() < kMaxConcurrentStreams) {
      ready.push_back(stream);
    }
  }
  for (auto& stream : ready) dispatch(stream);
}

namespace {

// Takes one frame of a kind a peer may send `burst` of at once and
// `per_second` more after: false when `left` has none.
bool take_frame(double& left, std::chrono::steady_clock::time_point& refilled, double burst, double per_second) {
  auto now = std::chrono::steady_clock::now();
  double refill = std::chrono::duration<double>(now - refilled).count() * per_second;
  left = std::min(burst, left + refill);
  refilled = now;
  if (left < 1) return false;
  left -= 1;
  return true;
}

}  // namespace

bool Http2Connection::take_control_frame() {
  return take_frame(control_budget_, control_refilled_, kControlFrameBurst, kControlFramesPerSecond);
}

bool Http2Connection::take_stream_reset() {
  return take_frame(resets_left_, resets_refilled_, kStreamResetBurst, kStreamResetsPerSecond);
}

void Http2Connection::begin_stream(std::int32_t id) {
  auto stream = std::make_shared<Stream>();
  stream->id = id;
  stream->opened = Clock::now();
  stream->head = HeadLease(head_account_);
  stream->request.method_text.clear();
  stream->request.target.clear();
  streams_[id] = std::move(stream);
  note_streams();
}

void Http2Connection::note_streams() {
  last_stream_activity_ = Clock::now();
  note_marks();
}

void Http2Connection::note_marks() {
  const bool only_event_streams =
      !streams_.empty() && running_handlers_ == 0 &&
      std::all_of(streams_.begin(), streams_.end(),
                  [](const auto& entry) { return entry.second->body && !entry.second->body->finite(); });
  if (only_event_streams) {
    marks_->stream.set();
  } else {
    marks_->stream.clear();
  }
  // An answer still being written keeps a connection from counting as idle
  // or as only receiving: the marks are set once the write is over (a mark
  // already set, as an idle connection's while it answers a PING, stays).
  const bool idle = streams_.empty() && running_handlers_ == 0;
  if (!idle) {
    marks_->idle.clear();
  } else if (!writing_) {
    marks_->idle.set();
  }
  // A body waiting for room is the server's delay, not the client's.
  const bool only_arriving =
      !streams_.empty() && running_handlers_ == 0 &&
      std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) {
        return !entry.second->request_complete && !waits_for_room(*entry.second);
      });
  if (!only_arriving) {
    marks_->request.clear();
  } else if (!writing_) {
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& [id, stream] : streams_) oldest = std::min(oldest, stream->opened);
    marks_->request.set_at(oldest);
  }
  const bool window_closed =
      nghttp2_session_get_remote_window_size(session_) <= 0 ||
      std::any_of(streams_.begin(), streams_.end(), [this](const auto& entry) {
        return entry.second->answer_ready && nghttp2_session_get_stream_remote_window_size(session_, entry.first) <= 0;
      });
  const bool answer_waits = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return entry.second->answer_ready.has_value();
  });
  if (answer_waits && window_closed) {
    marks_->answer_blocked.set();
  } else if (!writing_) {
    marks_->answer_blocked.clear();
  }
}

void Http2Connection::on_header(Stream& stream, std::string_view name, std::string_view value) {
  // The size rule of HTTP/2's header list: each field counts 32 octets more.
  stream.header_bytes += name.size() + value.size() + 32;
  if (stream.header_bytes > kMaxHeaderListSize) stream.headers_too_large = true;
  if (++stream.header_fields > kMaxHeadFields) stream.too_many_fields = true;
  // Decoded all the same: the HPACK state must stay in step. A head that
  // will be refused keeps nothing meanwhile.
  if (stream.headers_too_large || stream.too_many_fields || stream.no_head_room) {
    if (stream.head_cost > 0) free_head(stream);
    return;
  }
  if (!keep_field(stream, name, value)) {
    stream.no_head_room = true;
    free_head(stream);
  }
}

bool Http2Connection::keep_field(Stream& stream, std::string_view name, std::string_view value) {
  // Reserved before the copy; nghttp2's own decoded copy lives only for the
  // callback (and its dynamic table is bounded by kHeaderTableSize).
  const std::size_t cost = decoded_field_bytes(name.size(), value.size());
  if (!stream.head.try_hold(stream.head_cost + cost)) return false;
  stream.head_cost += cost;
  if (name == ":method") {
    stream.request.method_text = std::string(value);
    stream.request.method = parse_http_method(value);
  } else if (name == ":path") {
    stream.request.target = std::string(value);
  } else if (name == ":authority") {
    stream.authority = std::string(value);
  } else if (!name.starts_with(':')) {
    stream.request.headers.add(std::string(name), std::string(value));
  }
  return true;
}

void Http2Connection::free_head(Stream& stream) {
  // The method stays: the answer is written by it.
  stream.request.headers = HttpHeaders();
  stream.request.target = std::string();
  stream.request.method_text = std::string();
  stream.authority.reset();
  stream.head_cost = 0;
  stream.head.release();
}

void Http2Connection::end_stalled_head(std::int32_t id) {
  auto it = streams_.find(id);
  if (closed_ || it == streams_.end() || it->second->request_complete) return;
  std::shared_ptr<Stream> stream = it->second;
  // Reset; its head goes at once, not when the reset has been written.
  stream->request_complete = true;
  drop_body(*stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
  start_flush();
  free_head(*stream);
}

void Http2Connection::on_body_bytes(Stream& stream, std::string_view data) {
  if (stream.refused || stream.closed) {
    // Dropped: nothing is held, so the window goes back at once.
    nghttp2_session_consume(session_, stream.id, data.size());
    return;
  }
  if (stream.request.body.size() + data.size() > kStreamBodyLimit) {
    refuse(stream, error_response(413, "request body is larger than " + std::to_string(kStreamBodyLimit) + " bytes"));
    nghttp2_session_consume(session_, stream.id, data.size());
    return;
  }
  stream.request.body.append(data);
  if (stream.body_open) {
    nghttp2_session_consume_connection(session_, data.size());
    stream.body_lease.received(data.size());
  } else if (early_body_bytes_ + data.size() <= kEarlyBodyBytes) {
    nghttp2_session_consume_connection(session_, data.size());
    early_body_bytes_ += data.size();
    stream.early += data.size();
  } else {
    stream.unacknowledged += data.size();
  }
}

bool Http2Connection::waits_for_room(const Stream& stream) {
  return stream.body_lease.asked() && !stream.body_lease.admitted();
}

void Http2Connection::admit_body(Stream& stream) {
  std::size_t room = kStreamBodyLimit;
  if (const std::string* length = stream.request.headers.find("content-length")) {
    // nghttp2 has checked that it is a number and holds the body to it.
    std::uint64_t declared = 0;
    std::from_chars(length->data(), length->data() + length->size(), declared);
    if (declared > kStreamBodyLimit) {
      refuse(stream, error_response(413, "request body is larger than " + std::to_string(kStreamBodyLimit) + " bytes"));
      // Not reset: the client may send its body, dropped as it comes, and
      // read the answer once it has (a client in use, httpx, takes a reset
      // that comes while it still sends for a failure, answer or not).
      stream.reset_after_answer = false;
      return;
    }
    room = static_cast<std::size_t>(declared);
  }
  if (room == 0) return;
  stream.body_lease = BodyLease(bodies_, room, this, body_room_waker());
  if (stream.body_lease.admitted()) {
    open_body(stream);
  } else {
    note_marks();
    look_for_room_at(bodies_->end_slow_bodies());
  }
}

void Http2Connection::open_body(Stream& stream) {
  stream.body_open = true;
  // Its time limit runs from here: the wait for room was the server's.
  stream.opened = Clock::now();
  if (stream.unacknowledged > 0) nghttp2_session_consume_connection(session_, std::exchange(stream.unacknowledged, 0));
  early_body_bytes_ -= std::exchange(stream.early, 0);
  if (stream.request_complete) {
    // Whole before its admission: it came within its first window.
    stream.body_lease.arrived(stream.request.body.size());
  } else {
    stream.body_lease.start_arriving([weak = weak_from_this(), id = stream.id] {
      if (auto self = weak.lock()) asio::post(self->executor(), [self, id] { self->end_stalled_stream(id); });
    });
    // The head is whole and waits for its body: a client that does not send
    // it pays for the head's room when others want it.
    stream.head.await_client([weak = weak_from_this(), id = stream.id] {
      if (auto self = weak.lock()) asio::post(self->executor(), [self, id] { self->end_stalled_head(id); });
    });
    // What it may send in all is its room: its first window, never given
    // back, and what it is given now.
    const std::size_t room = stream.body_lease.bytes();
    if (room > stream.window_given) {
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream.id,
                                   static_cast<std::int32_t>(room - stream.window_given));
      stream.window_given = room;
    }
  }
  note_marks();
}

void Http2Connection::look_for_room_at(Clock::time_point when) {
  if (when == Clock::time_point::max()) return;
  body_room_timer_.expires_at(when);
  body_room_timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->on_body_room();
  });
}

void Http2Connection::end_stalled_stream(std::int32_t id) {
  auto it = streams_.find(id);
  if (closed_ || it == streams_.end() || it->second->request_complete) return;
  // Only this stream: the connection's other requests go on. It is told
  // why (then reset, as its client may still be sending).
  refuse(*it->second, error_response(408, slow_body_message()));
  start_flush();
}

std::function<void()> Http2Connection::body_room_waker() {
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) asio::post(self->executor(), [self] { self->on_body_room(); });
  };
}

void Http2Connection::on_body_room() {
  if (closed_) return;
  bool waiting = false;
  for (auto& [id, stream] : streams_) {
    if (stream->body_open || !stream->body_lease.asked()) continue;
    if (stream->body_lease.admitted()) {
      open_body(*stream);
    } else {
      waiting = true;
    }
  }
  // A waiter looks for bodies that hold room without using it.
  if (waiting) look_for_room_at(bodies_->end_slow_bodies());
  start_ready();
  start_flush();
}

void Http2Connection::drop_body(Stream& stream) { stream.body_lease.release(); }

void Http2Connection::on_request_end(const std::shared_ptr<Stream>& stream) {
  if (stream->refused) return;
  stream->request_complete = true;
  if (stream->body_open) stream->body_lease.arrived(stream->request.body.size());
  note_marks();
}

void Http2Connection::on_stream_close(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::shared_ptr<Stream> stream = it->second;
  streams_.erase(it);
  if (stream->progress) stream->progress->follow_with(nullptr);
  // The connection's window must not shrink by what the stream held back.
  if (stream->unacknowledged > 0) nghttp2_session_consume_connection(session_, std::exchange(stream->unacknowledged, 0));
  early_body_bytes_ -= std::exchange(stream->early, 0);
  // A running handler holds the body until it ends.
  if (!stream->handler_running) drop_body(*stream);
  stream->request_complete = true;  // nothing more arrives
  stream->closed = true;
  end_body(*stream);
  drop_answer(*stream);
  // A handler still running is cancelled where it waits; its answer is
  // dropped when it ends.
  if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
  note_streams();
  finish_if_done();
}

void Http2Connection::dispatch(const std::shared_ptr<Stream>& stream) {
  HttpRequest& request = stream->request;
  const std::string* host = request.headers.find("host");
  if (stream->authority) {
    // Two different authorities: which one the screen should check is not
    // for the server to guess.
    if (host && *host != *stream->authority) {
      refuse(*stream, error_response(400, "host and :authority differ"));
      return;
    }
    if (!host) request.headers.add("host", *stream->authority);
  }
  ++running_handlers_;
  stream->answered = true;
  note_marks();
  stream->handler_running = true;
  // Posted, never started inline: the reader that found the request goes on
  // with its own work first. The stream's signal holds the handler's
  // cancellation state, so the stream is let go only by the completion
  // handler's post, once the coroutine has ended (see the rule of waits in
  // base/channels/async.h).
  asio::post(executor(), [self = shared_from_this(), stream] {
    asio::co_spawn(self->executor(), handle_stream(self, stream),
                   asio::bind_cancellation_slot(
                       stream->cancel.slot(),
                       [self, stream](std::exception_ptr) mutable {
                         const auto executor = self->executor();
                         asio::post(executor, [self = std::move(self), stream = std::move(stream)] {
                           self->on_handler_end(*stream);
                         });
                       }));
  });
}

asio::awaitable<void> Http2Connection::handle_stream(std::shared_ptr<Http2Connection> self,
                                                     std::shared_ptr<Stream> stream) {
  std::optional<HttpResponse>& response = stream->answer;
  try {
    const AnswerBudgets budgets{self->answers_, self->server_answers_};
    response = co_await self->service_->handle(std::move(stream->request), &budgets);
  } catch (...) {
    // Cancelled with its stream; the service answers every other failure.
  }
  // The request the handler was given has gone with it: an event stream no
  // longer holds its head's room while it lasts.
  self->free_head(*stream);
  // Admitted here, before the strand runs anything else: the handlers queued
  // behind this one would otherwise all build their answers before the first
  // is admitted, and a refused answer is freed only once it has been judged.
  if (response && !stream->closed) response = self->admit(*stream, std::move(*response));
}

void Http2Connection::on_handler_end(Stream& stream) {
  std::optional<HttpResponse> response = std::exchange(stream.answer, std::nullopt);
  stream.handler_running = false;
  --running_handlers_;
  drop_body(stream);
  handler_ended_.cancel();
  if (closed_) return;
  if (!stream.closed && response) submit(stream, std::move(*response));
  note_streams();
  start_ready();
  start_flush();
}

HttpResponse Http2Connection::admit(Stream& stream, HttpResponse response) {
  if (response.stream && !response.stream->finite()) return response;
  // An answer of its own end counts what it built (most hold pointers and
  // one frame), until it has been written or dropped. Its holder is this
  // stream: its client's progress, and its reset.
  const std::size_t bytes = response.stream ? response.stream->built_bytes() : response.body.size();
  stream.progress = response.stream ? response.stream->progress() : std::make_shared<TakeProgress>();
  const AnswerBudgets budgets{answers_, server_answers_};
  std::optional<AnswerLease> lease =
      budgets.admit(stream.request.method, bytes, AnswerHolder{stream.progress, stalled_answer_ender(stream.id)});
  if (!lease) return over_budget_response(response, budgets.whose_room_refused_answer(bytes));
  stream.lease = std::move(*lease);
  return response;
}

void Http2Connection::submit(Stream& stream, HttpResponse response) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  bool has_length = response.stream != nullptr;  // a stream's length is unknown
  for (const auto& [name, value] : response.headers) {
    std::string lower = lower_ascii(name);
    if (is_connection_specific(lower)) continue;
    has_length = has_length || lower == "content-length";
    fields.emplace_back(std::move(lower), value);
  }
  bool head = stream.request.method == HttpMethod::Head;
  if (!has_length && !head) fields.emplace_back("content-length", std::to_string(response.body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));

  stream.answered = true;
  if (head) {
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr);
    return;
  }
  if (response.stream) {
    stream.progress = response.stream->progress();
  } else if (!stream.progress) {
    stream.progress = std::make_shared<TakeProgress>();  // a refusal the connection made
  }
  stream.progress->follow_with(take_probe_);
  stream.out_sent = 0;
  if (response.stream) {
    // No answer bound for an event stream: it lives as long as its client
    // follows it. An answer of its own end is bound as any answer. The
    // connection's send buffer is bounded from its first event stream on:
    // its other answers then share the bound, which slows none on loopback
    // or a LAN, while a connection without streams keeps the kernel's
    // growing buffer, held only while an answer goes out.
    if (response.stream->finite()) {
      stream.answer_ready = Clock::now();
    } else if (!std::exchange(send_buffer_bounded_, true)) {
      bound_stream_send_buffer(socket_);
    }
    stream.body = std::move(response.stream);
    stream.body->set_waker(std::make_shared<StreamWaker>(weak_from_this(), stream.id, wake_gate_));
    stream.out.clear();
  } else {
    stream.out = std::move(response.body);
    stream.answer_ready = Clock::now();
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = &Http2Callbacks::read_body;
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &provider);
}

// RST_STREAM rather than an answer: nothing of the head is kept meanwhile.
// ENHANCE_YOUR_CALM, not REFUSED_STREAM, which would invite the client to
// send it again.
void Http2Connection::reset_for_fields(Stream& stream) {
  stream.refused = true;
  stream.request_complete = true;
  stream.answered = true;  // never dispatched
  stream.request = HttpRequest();
  free_head(stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_ENHANCE_YOUR_CALM);
}

// REFUSED_STREAM: nothing of it was processed, so the client may send it
// again once heads have been freed.
void Http2Connection::reset_for_head_room(Stream& stream) {
  stream.refused = true;
  stream.request_complete = true;
  stream.answered = true;  // never dispatched
  free_head(stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
}

void Http2Connection::refuse(Stream& stream, HttpResponse response) {
  // A client still sending is told to stop once the answer has gone out (a
  // reset sent earlier would discard the answer).
  stream.reset_after_answer = !stream.request_complete;
  stream.refused = true;
  stream.request_complete = true;
  stream.request.body = std::string();
  drop_body(stream);
  free_head(stream);
  if (stream.unacknowledged > 0) nghttp2_session_consume(session_, stream.id, std::exchange(stream.unacknowledged, 0));
  early_body_bytes_ -= std::exchange(stream.early, 0);
  submit(stream, std::move(response));
}

void Http2Connection::defer_stream(Stream& stream, std::optional<StreamBody::Clock::time_point> deadline) {
  stream.deferred = true;
  stream.server_waiting_since = Clock::now();
  if (!deadline) return;
  if (!stream.due) stream.due = std::make_unique<asio::steady_timer>(executor());
  stream.due->expires_at(*deadline);
  stream.due->async_wait([weak = weak_from_this(), id = stream.id](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->resume_stream(id);
  });
}

void Http2Connection::resume_stream(std::int32_t id) {
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->deferred) return;
  it->second->deferred = false;
  end_server_wait(*it->second);
  nghttp2_session_resume_data(session_, id);
  start_flush();
}

void Http2Connection::end_server_wait(Stream& stream) {
  if (!stream.server_waiting_since) return;
  if (stream.progress) stream.progress->server_waited(Clock::now() - *stream.server_waiting_since);
  stream.server_waiting_since.reset();
}

Http2Connection::Clock::duration Http2Connection::answer_quiet(const Stream& stream, Clock::time_point now) {
  // While its body waits for the server, its client is not quiet.
  return stream.progress ? stream.progress->quiet_for(stream.server_waiting_since.value_or(now))
                         : Clock::duration::zero();
}

std::function<void()> Http2Connection::stalled_answer_ender(std::int32_t id) {
  // One shared capture, which a function holds in place: the ender handed
  // on at each frame that stalls costs no allocation.
  struct Target {
    std::weak_ptr<Http2Connection> connection;
    std::int32_t id;
  };
  return [target = std::make_shared<const Target>(Target{weak_from_this(), id})] {
    if (auto self = target->connection.lock()) {
      asio::post(self->executor(), [self, id = target->id] { self->end_stalled_answer(id); });
    }
  };
}

void Http2Connection::end_stalled_answer(std::int32_t id) {
  auto it = streams_.find(id);
  if (closed_ || it == streams_.end()) return;
  Stream& stream = *it->second;
  // An answer streamed, built and not yet sent, or admitted and not yet
  // submitted; one sent whole already is not cut.
  if (!stream.body && !stream.answer_ready && !stream.answer) return;
  // Only this stream: the connection's other streams go on. Its frame,
  // subscription and built bytes go now, before the reset has gone out.
  stream.answer.reset();
  stream.answer_ready.reset();
  end_body(stream);
  drop_answer(stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
  start_flush();
}

void Http2Connection::hold_partial_frame(Stream& stream) {
  if (stream.stall) return;
  const bool shared = stream.frame.shared != nullptr;
  const SharedText held[] = {stream.frame.shared};
  const std::span<const SharedText> texts(held, shared ? 1 : 0);
  if (!stream.ender) stream.ender = stalled_answer_ender(stream.id);
  stream.stall = stream.body->stalled(texts, stream.frame.size() - stream.frame.shared_text().size(), stream.ender);
}

void Http2Connection::end_body(Stream& stream) {
  if (stream.due) stream.due->cancel();
  stream.stall.reset();
  if (!stream.body) return;
  stream.body->set_waker(nullptr);
  stream.body.reset();  // the subscription ends here, not with the connection
}

void Http2Connection::drop_answer(Stream& stream) {
  stream.out = std::string();
  stream.stall.reset();
  stream.frame = {};
  stream.out_sent = 0;
  stream.lease.release();
}

void Http2Connection::start_flush() {
  asio::post(executor(), [self = shared_from_this()] {
    asio::co_spawn(self->executor(), [self]() -> asio::awaitable<void> { co_await self->flush(); }, asio::detached);
  });
}

asio::awaitable<void> Http2Connection::flush() {
  if (writing_ || closed_) co_return;
  writing_ = true;
  for (;;) {
    bool fatal = false;
    pass_frame_bytes_ = 0;
    // send_data pauses nghttp2 once a batch is full: 0 is then no end.
    while (output_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fatal = true;
        break;
      }
      if (n == 0) break;
      output_.copy({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)});
      take_probe_->queued(static_cast<std::size_t>(n), nullptr);
    }
    const bool wrote = !output_.empty();
    if (wrote) {
      // Until the write is taken, the output waits on the client (note_marks
      // clears the mark once it no longer does).
      marks_->answer_blocked.set();
      if (co_await write_output()) fatal = true;
    }
    if (fatal) {
      writing_ = false;
      close_socket();
      co_return;
    }
    if (!pass_deferred_.empty()) {
      // Streams held back by kPassFrameBytes go on in the next pass, after
      // what was posted to the strand meanwhile (the live account's ends of
      // stalled streams) and other connections' work have had their turn.
      for (const std::int32_t id : std::exchange(pass_deferred_, {})) {
        auto it = streams_.find(id);
        if (it == streams_.end() || !it->second->deferred) continue;
        it->second->deferred = false;
        nghttp2_session_resume_data(session_, id);
      }
      co_await asio::post(executor(), asio::use_awaitable);
      if (closed_) {
        writing_ = false;
        co_return;
      }
      continue;
    }
    if (!wrote) break;
  }
  writing_ = false;
  // What the connection counted as while writing takes effect now.
  note_marks();
  finish_if_done();
}

asio::awaitable<boost::system::error_code> Http2Connection::write_output() {
  // Since the last write the connection had nothing for its socket.
  output_progress_->server_waited(Clock::now() - output_idle_since_);
  const std::vector<asio::const_buffer> buffers = output_.buffers();
  // The socket is non-blocking: what it takes at once costs one system call
  // and no trip through the scheduler.
  boost::system::error_code error;
  std::size_t written = socket_.write_some(buffers, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error = {};
    written = 0;
  }
  wrote(written);
  if (!error && written < output_.size()) {
    // Held until the write is done or failed: past the live account, the
    // connection whose client is first to give way is closed.
    if (!output_stall_) output_stall_.emplace(stalled_output_ender(), output_progress_);
    output_stall_->hold(output_texts_, output_.size() - output_shared_);
    boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
    rest.consume(written);
    // A write at a time, so the client's progress moves as it takes.
    while (!error && asio::buffer_size(rest) > 0) {
      auto [rest_error, n] = co_await socket_.async_write_some(rest, kUseTuple);
      rest.consume(n);
      wrote(n);
      error = rest_error;
    }
    output_stall_->clear();
  }
  output_.clear();
  output_texts_.clear();
  output_shared_ = 0;
  output_idle_since_ = Clock::now();
  co_return error;
}

void Http2Connection::wrote(std::size_t bytes) {
  if (bytes == 0) return;
  take_probe_->written(bytes);
  // Read now, while the socket's burst is fresh: a mark moved on late would
  // credit bytes taken long ago.
  take_probe_->refresh();
}

void Http2Connection::append_frame_bytes(const StreamFrame& frame, std::size_t from, std::size_t n) {
  const std::string_view shared = frame.shared_text();
  const std::array<std::string_view, 3> parts{frame.head, shared, frame.tail};
  std::size_t at = 0;  // where the part starts in the frame
  for (std::size_t i = 0; i < parts.size() && n > 0; at += parts[i].size(), ++i) {
    if (from >= at + parts[i].size()) continue;
    const std::string_view slice = parts[i].substr(from - at, n);
    if (i == 1 && slice.size() >= kSharedSliceMin) {
      output_.share(frame.shared, slice);
      output_shared_ += slice.size();
      if (output_texts_.empty() || output_texts_.back() != frame.shared) output_texts_.push_back(frame.shared);
    } else {
      output_.copy(slice);
    }
    from += slice.size();
    n -= slice.size();
  }
}

std::function<void()> Http2Connection::stalled_output_ender() {
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) asio::post(self->executor(), [self] { self->end_stalled_output(); });
  };
}

void Http2Connection::end_stalled_output() {
  if (closed_) return;
  // What the kernel still queues for the client goes with the socket.
  drop_unsent_at_close(socket_);
  close_socket();
}

void Http2Connection::finish_if_done() {
  if (closed_ || writing_) return;
  bool session_over = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
  bool stop_done = stopping_ && streams_.empty() && running_handlers_ == 0;
  if (session_over || stop_done) close_socket();
}

void Http2Connection::go_away() {
  if (stopping_) return;
  stopping_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Connection::close_socket() {
  if (closed_) return;
  closed_ = true;
  take_probe_->detach();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  handler_ended_.cancel();
  bounds_timer_.cancel();
  for (auto& [id, stream] : streams_) {
    // A running handler holds its body until it ends.
    if (stream->handler_running) {
      stream->cancel.emit(asio::cancellation_type::terminal);
    } else {
      drop_body(*stream);
    }
    end_body(*stream);
    drop_answer(*stream);
  }
}

asio::awaitable<void> Http2Connection::watch_bounds() {
  auto self = shared_from_this();
  auto shortest = std::min({bounds_.idle, bounds_.request, bounds_.answer});
  auto period = std::max(std::chrono::milliseconds(1), shortest / kBoundChecksPerPeriod);
  while (!closed_) {
    bounds_timer_.expires_after(period);
    co_await bounds_timer_.async_wait(kUseTuple);
    if (closed_) break;
    auto now = Clock::now();
    if (!settings_received_ && now - started_ > bounds_.idle) {
      close_socket();
      break;
    }
    if (streams_.empty() && running_handlers_ == 0 && now - last_stream_activity_ > bounds_.idle) go_away();
    for (auto& [id, stream] : streams_) {
      // While its body waits for room, its time does not run: it starts
      // again at admission.
      bool stalled_request = !stream->request_complete && !waits_for_room(*stream) && now - stream->opened > bounds_.request;
      // An answer's time runs while its client takes nothing at all, not
      // while it takes, however slowly: a slow reader gives way only where
      // its room is needed (answer_budget.h).
      bool stalled_answer = stream->answer_ready && answer_quiet(*stream, now) > bounds_.answer;
      if (stalled_request || stalled_answer) {
        stream->answer_ready.reset();
        stream->request_complete = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
      }
      // A request not sent in time ends its connection, as an HTTP/1.1 body
      // does: control frames would otherwise keep the connection open for
      // the idle limit once more after its reset.
      if (stalled_request) go_away();
    }
    co_await flush();
  }
}

}  // namespace morva::server
