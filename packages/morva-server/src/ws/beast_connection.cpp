// The WebSocket over Beast. Two traps shape this file:
// - Beast hands pings, pongs and close frames to the application only through
//   the control callback, while a read is in progress; the callback turns
//   them into queue items.
// - A read that is cancelled halfway through a frame leaves the stream
//   unusable, so one reader runs for the connection's whole life and feeds
//   the queue; the protocol task never reads the socket itself.
// A client that is too slow (a message not finished, or a message of ours not
// taken, within the server's time limits) is cut off without a closing
// handshake: a closing handshake would wait on the very client that stalls.
#include "ws/beast_connection.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/socket_takeover.h"
#include "http/stream_socket.h"
#include "base/channels/async.h"
#include "http/ws_frames.h"
#include "ws/handler.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The opening and the closing handshake each get this long; a peer that
// never answers our close is then cut off.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

// The connection's TCP stream as the WebSocket's next layer, with writes
// that try the (non-blocking) socket at once: only what it cannot take now
// waits for room. Beast writes one message per operation, and through the
// plain stream even a write that the socket takes at once costs a scheduler
// operation for the completion and another to return to the strand, per
// message and subscriber.
//
// Messages the task sends go further: `write_frames` puts their frames on
// the socket itself, with no Beast operation at all (Beast keeps no state
// about data it did not write). The bytes of Beast's own writes (the
// handshake, pongs, closes) and of these frames never interleave: frames go
// only while none of Beast's bytes wait (`beast_writing`), and a write Beast
// starts while the rest of some frames waits is held until they are out.
// All of it runs on the connection's strand.
class DirectWriteStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit DirectWriteStream(beast::tcp_stream& stream) : stream_(stream) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() noexcept { return stream_; }
  const next_layer_type& next_layer() const noexcept { return stream_; }

  // Beast's reads; `on_bytes` hears every byte they bring, in order, before
  // Beast does (Beast itself says nothing until a frame's header is whole,
  // and keeps what it read beyond a message to itself).
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto completion, const MutableBuffers& room) {
          auto executor = asio::get_associated_executor(completion, stream_.get_executor());
          stream_.async_read_some(
              room, asio::bind_executor(executor, [this, room, completion = std::move(completion)](
                                                      boost::system::error_code error, std::size_t n) mutable {
                if (n > 0 && on_bytes_) {
                  const auto read = beast::buffers_prefix(n, room);
                  for (const auto piece : beast::buffers_range_ref(read)) {
                    on_bytes_(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
                  }
                }
                std::move(completion)(error, n);
              }));
        },
        handler, buffers);
  }

  void set_on_bytes(std::function<void(std::string_view)> on_bytes) { on_bytes_ = std::move(on_bytes); }
  // Moved on by every byte the socket takes, Beast's and the frames'.
  void set_progress(std::shared_ptr<TakeProgress> progress) { progress_ = std::move(progress); }

  // Beast's writes. Each takes all of its bytes before it completes, so
  // `beast_writing` covers the whole of it.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto completion, const ConstBuffers& bytes) {
          if (frames_waiting_) {
            held_ = std::make_unique<HeldWrite<ConstBuffers, decltype(completion)>>(*this, bytes,
                                                                                    std::move(completion));
            return;
          }
          start_write(bytes, std::move(completion));
        },
        handler, buffers);
  }

  bool beast_writing() const { return beast_writing_; }

  // Writes complete frames; false when the socket failed. `on_wait` runs
  // when the socket cannot take them all at once, before waiting for room.
  template <class OnWait>
  asio::awaitable<bool> write_frames(OutgoingBytes frames, OnWait on_wait) {
    const std::vector<asio::const_buffer> buffers = frames.buffers();
    boost::system::error_code error;
    std::size_t written = stream_.socket().write_some(buffers, error);
    if (would_block(error)) {
      error = {};
      written = 0;
    }
    took(written);
    if (!error && written < frames.size()) {
      on_wait();
      frames_waiting_ = true;
      beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
      rest.consume(written);
      // A write at a time, so the client's progress moves as it takes.
      while (!error && asio::buffer_size(rest) > 0) {
        auto [rest_error, n] = co_await stream_.async_write_some(rest, kUseTuple);
        rest.consume(n);
        took(n);
        error = rest_error;
      }
      frames_waiting_ = false;
      if (held_) std::exchange(held_, nullptr)->start();
    }
    co_return !error;
  }

 private:
  static bool would_block(const boost::system::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
  }
  void took(std::size_t bytes) {
    if (progress_ && bytes > 0) progress_->took(bytes);
  }

  template <class ConstBuffers, class Completion>
  void start_write(const ConstBuffers& bytes, Completion completion) {
    boost::system::error_code error;
    const std::size_t written = stream_.socket().write_some(bytes, error);
    const std::size_t total = asio::buffer_size(bytes);
    if (!would_block(error) && (error || written == total)) {
      took(written);
      // Never completed inside the call that started it.
      asio::post(stream_.get_executor(), asio::append(std::move(completion), error, written));
      return;
    }
    const std::size_t done = would_block(error) ? 0 : written;
    took(done);
    beast::buffers_suffix<ConstBuffers> rest(bytes);
    rest.consume(done);
    beast_writing_ = true;
    auto executor = asio::get_associated_executor(completion, stream_.get_executor());
    asio::async_write(stream_, rest,
                      asio::bind_executor(executor, [this, done, completion = std::move(completion)](
                                                        boost::system::error_code rest_error, std::size_t n) mutable {
                        beast_writing_ = false;
                        took(n);
                        std::move(completion)(rest_error, done + n);
                      }));
  }

  // A write of Beast's waiting for frames to be out.
  struct Held {
    virtual ~Held() = default;
    virtual void start() = 0;
  };
  template <class ConstBuffers, class Completion>
  struct HeldWrite final : Held {
    HeldWrite(DirectWriteStream& owner, const ConstBuffers& bytes, Completion completion)
        : owner(owner), bytes(bytes), completion(std::move(completion)) {}
    void start() override { owner.start_write(bytes, std::move(completion)); }
    DirectWriteStream& owner;
    ConstBuffers bytes;
    Completion completion;
  };

  beast::tcp_stream& stream_;
  std::function<void(std::string_view)> on_bytes_;
  std::shared_ptr<TakeProgress> progress_;
  bool beast_writing_ = false;   // some of Beast's bytes wait for room
  bool frames_waiting_ = false;  // the rest of some frames waits for room
  std::unique_ptr<Held> held_;
};

// The closing handshake ends the TCP stream underneath, as for the plain stream.
template <class Handler>
void async_teardown(beast::role_type role, DirectWriteStream& stream, Handler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// A time limit that cuts the connection when it passes. The timer's handler
// shares the state it reads, so an expiry that runs after the connection has
// ended finds it retired instead of a dead socket.
class Cutoff {
 public:
  Cutoff(const asio::any_io_executor& executor, std::function<void()> cut)
      : state_(std::make_shared<State>(executor, std::move(cut))) {}
  Cutoff(const Cutoff&) = delete;
  ~Cutoff() { retire(); }

  bool armed() const { return state_->armed; }
  void arm(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++state_->generation;
    state_->armed = true;
    state_->timer.expires_after(limit);
    state_->timer.async_wait([state = state_, generation](const boost::system::error_code& error) {
      // An expiry that raced with its disarm belongs to no limit.
      if (error || state->generation != generation || !state->cut) return;
      state->cut();
    });
  }
  // Costs nothing when not armed.
  void disarm() {
    if (!state_->armed) return;
    ++state_->generation;
    state_->armed = false;
    state_->timer.cancel();
  }
  // A cut asked from any thread, now rather than at a time limit; does
  // nothing once retired.
  std::function<void()> trigger() const {
    return [state = state_] {
      asio::post(state->timer.get_executor(), [state] {
        if (state->cut) state->cut();
      });
    };
  }
  // Strand only: no expiry acts from now on.
  void retire() {
    disarm();
    state_->cut = nullptr;
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, std::function<void()> cut) : timer(executor), cut(std::move(cut)) {}
    asio::steady_timer timer;
    std::function<void()> cut;
    std::uint64_t generation = 0;
    bool armed = false;
  };
  std::shared_ptr<State> state_;
};

class BeastWsConnection final : public WsConnection {
 public:
  explicit BeastWsConnection(beast::tcp_stream& stream)
      : ws_(stream),
        message_limit_(stream.get_executor(), [this] { cut(); }),
        send_limit_(stream.get_executor(), [this] { cut(); }),
        stall_cut_(stream.get_executor(), [this] { cut_stalled(); }) {
    boost::system::error_code ignored;
    stream.socket().non_blocking(true, ignored);
    bound_stream_send_buffer(stream.socket());
    ws_.next_layer().set_progress(progress_);
  }

  ClientQueue& incoming() override { return queue_; }

  asio::awaitable<bool> send_text(std::string text) override {
    co_return co_await send_shared_text(std::make_shared<const std::string>(std::move(text)), {});
  }

  asio::awaitable<bool> send_shared_text(SharedText text, SendStallHook on_stall) override {
    if (gone_) co_return false;
    // Until now the connection had nothing to send: its client was not behind.
    progress_->server_waited(TakeProgress::Clock::now() - idle_since_);
    // A client that takes none of a message for this long is not following:
    // it would hold the task (and, before it subscribes, the subscription
    // limit) for ever. The limit is armed only when the socket cannot take
    // the message at once: a timer operation per event and subscriber would
    // cost more than the write itself. The message then also counts as held
    // for a stalled client (`on_stall`), until it is written.
    std::shared_ptr<void> hold;
    const auto arm = [this, &hold, &on_stall] {
      send_limit_.arm(write_limit_);
      if (on_stall) hold = on_stall(stall_cut_.trigger(), progress_);
    };
    bool sent = false;
    // Once Beast has begun closing, or while its own bytes wait, the message
    // goes through Beast, which refuses it or orders it after them.
    if (ws_.is_open() && !ws_.next_layer().beast_writing()) {
      sent = co_await ws_.next_layer().write_frames(server_text_frames(text), arm);
    } else {
      arm();
      ws_.text(true);
      auto [error, n] = co_await ws_.async_write(asio::buffer(*text), kUseTuple);
      sent = !error;
    }
    send_limit_.disarm();
    hold.reset();
    idle_since_ = TakeProgress::Clock::now();
    co_return sent;
  }

  asio::awaitable<void> close(std::uint16_t code) override {
    if (gone_ || !ws_.is_open()) co_return;
    // A failed closing handshake leaves nothing to do: the socket is gone.
    const websocket::close_reason reason(code);
    (void)co_await ws_.async_close(reason, kUseTuple);
  }

  asio::awaitable<void> serve(const HttpHeaders& request_headers, const HttpHeaders& answer_headers,
                              TakeoverControl& control, SessionStore store) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    // The client decides about pings; the server answers them.
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Beast refuses a frame whose header announces more, before reading it,
    // and closes with 1009.
    ws_.read_message_max(kWsMessageLimit);
    write_limit_ = control.limits.write_timeout;
    message_time_ = control.limits.body_timeout;
    // Beast's defaults, pinned: the frames written without Beast are cut the same way.
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kWsFragmentBytes);
    ws_.set_option(websocket::stream_base::decorator([answer_headers](websocket::response_type& response) {
      response.erase(http::field::server);
      for (const auto& [name, value] : answer_headers) {
        if (!equals_ignoring_case(name, "content-type")) response.insert(name, value);
      }
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      switch (kind) {
        case websocket::frame_type::ping: queue_.push({ClientItem::Kind::Ping, {}}); break;
        case websocket::frame_type::pong: queue_.push({ClientItem::Kind::Pong, {}}); break;
        case websocket::frame_type::close: queue_.push({ClientItem::Kind::Close, {}}); break;
      }
    });

    http::request<http::empty_body> request;
    request.method(http::verb::get);
    request.target("/ws");
    request.version(11);
    for (const auto& [name, value] : request_headers) request.insert(name, value);
    auto [accept_error] = co_await ws_.async_accept(request, kUseTuple);
    if (accept_error) co_return;

    control.on_stop = [this] { queue_.request_stop(); };
    if (control.stopping) queue_.request_stop();

    auto executor = co_await asio::this_coro::executor;
    auto reader_done = std::make_shared<Notifier>(executor);
    room_ = std::make_shared<Notifier>(executor);
    bool reading = true;
    asio::co_spawn(executor, read_loop(), [&reading, reader_done](std::exception_ptr) {
      reading = false;
      reader_done->wake();
    });

    co_await handle_socket(*this, std::move(store), control.limits.header_timeout);

    finished_ = true;
    if (reading) {
      // The task ended without a closing handshake that ends the reader (a
      // failed send): the connection is over, so a half-read frame no
      // longer matters.
      room_->wake();
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().cancel(ignored);
    }
    while (reading) co_await reader_done->wait();
    control.on_stop = nullptr;
    message_limit_.retire();
    send_limit_.retire();
    stall_cut_.retire();
    ws_.next_layer().set_on_bytes(nullptr);
  }

 private:
  // Cuts the connection: the reader and any send fail, the task ends, and
  // the HTTP connection closes the socket.
  void cut() {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
  }

  // The live account is short and this client stalled longest: cut, and
  // what the kernel still queues for it goes with the socket.
  void cut_stalled() {
    drop_unsent_at_close(beast::get_lowest_layer(ws_).socket());
    cut();
  }

  asio::awaitable<void> read_loop() {
    queue_.set_producer_waker(room_);
    // A message must be whole this long after its first byte: one that never
    // ends would hold the reader's buffer, up to kWsMessageLimit, for ever.
    // The bytes are followed as they arrive, not as Beast hands out messages:
    // the first bytes of a message may come in the read that ends the one
    // before, and then no later read would start the limit.
    ws_.next_layer().set_on_bytes([this](std::string_view bytes) {
      watch_.feed(bytes);
      if (!watch_.unfinished()) {
        message_limit_.disarm();
      } else if (!message_limit_.armed() || timed_ != watch_.begun()) {
        timed_ = watch_.begun();
        message_limit_.arm(message_time_);
      }
    });
    beast::flat_buffer buffer;
    for (;;) {
      while (!queue_.has_room() && !finished_) co_await room_->wait();
      if (finished_) break;
      buffer.clear();
      auto [error, n] = co_await ws_.async_read(buffer, kUseTuple);
      if (error) {
        gone_ = true;
        queue_.push({ClientItem::Kind::Gone, {}});
        break;
      }
      if (ws_.got_text()) {
        queue_.push({ClientItem::Kind::Text, beast::buffers_to_string(buffer.data())});
      } else {
        queue_.push({ClientItem::Kind::Binary, {}});
      }
    }
    queue_.set_producer_waker(nullptr);
  }

  websocket::stream<DirectWriteStream> ws_;
  Cutoff message_limit_;  // strand only: from a message's first byte to its end
  WsMessageWatch watch_;   // strand only: the client's frames as they arrive
  std::uint64_t timed_ = 0;  // strand only: what message_limit_ times (watch_.begun())
  Cutoff send_limit_;     // strand only: while a message of ours is written
  Cutoff stall_cut_;      // strand only: asked by the live account
  // How far the client keeps up with what the connection sends; the time
  // between two sends is the server's (strand only for idle_since_).
  const std::shared_ptr<TakeProgress> progress_ = std::make_shared<TakeProgress>();
  TakeProgress::Clock::time_point idle_since_ = TakeProgress::Clock::now();
  std::chrono::milliseconds message_time_{};
  std::chrono::milliseconds write_limit_{};
  ClientQueue queue_;
  bool gone_ = false;      // strand only: the reader saw the end
  bool finished_ = false;  // strand only: the task has ended
  std::shared_ptr<Notifier> room_;
};

class WebSocketUpgrade final : public SocketTakeover {
 public:
  WebSocketUpgrade(SessionStore store, HttpHeaders request_headers)
      : store_(std::move(store)), request_headers_(std::move(request_headers)) {}

  asio::awaitable<void> run(beast::tcp_stream& stream, const HttpHeaders& answer_headers,
                            TakeoverControl& control) override {
    BeastWsConnection connection(stream);
    co_await connection.serve(request_headers_, answer_headers, control, store_);
  }

 private:
  SessionStore store_;
  HttpHeaders request_headers_;
};

}  // namespace

std::shared_ptr<ConnectionUpgrade> make_websocket_upgrade(SessionStore store, HttpHeaders request_headers) {
  return std::make_shared<WebSocketUpgrade>(std::move(store), std::move(request_headers));
}

}  // namespace morva::server
