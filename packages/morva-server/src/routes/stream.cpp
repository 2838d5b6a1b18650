/*
 * Serves a session's live events as a Server-Sent Events stream. open_event_stream subscribes to
 * the session's broadcast channel under its read lock, then hands the receiver to an
 * EventStreamBody that the connection polls after the lock is gone. Each poll yields one event
 * frame, a keep-alive, the end, or a deadline to wait for. The waker given to the receiver lets a
 * publishing thread prompt the next poll.
 */
#include "routes/stream.h"

#include <algorithm>
#include <utility>

#include "routes/app_state.h"
#include "routes/routes.h"
#include "ws/handler.h"

namespace morva::server {

void add_stream_routes(Router& router) {
  router.get("/api/v1/sessions/{id}/stream", stream_session);
  router.get("/ws", ws_upgrade);
}

// This is not a coroutine itself. It returns open_event_stream's awaitable, which takes ownership
// of the moved store and id.
boost::asio::awaitable<HttpResponse> stream_session(SessionStore sessions, PathText id) {
  return open_event_stream(std::move(sessions), std::move(id.text));
}

namespace {

class EventStreamBody final : public StreamBody {
 public:
  EventStreamBody(BroadcastReceiver<LiveFrame> receiver, Clock::time_point built, std::chrono::nanoseconds interval)
      : receiver_(std::move(receiver)), interval_(interval), keep_alive_due_(built + interval) {}

  // Each poll returns at most one frame. A lag loops on to the next receive, and Empty falls
  // through to the keep-alive check. For example, with a 15 s interval and the last frame at t=10
  // s, a poll at t=20 s with nothing queued answers pending until 25 s; a poll at 25 s sends the
  // keep-alive and moves the deadline to 40 s.
  BodyPoll poll(Clock::time_point now) override {
    for (;;) {
      auto item = receiver_.try_recv();
      switch (item.kind) {
        case BroadcastRecv<LiveFrame>::Kind::Value:
          // Every event frame pushes the deadline back, so keep-alives go out only during silence.
          keep_alive_due_ = now + interval_;
          return BodyPoll::make_frame(sse_event_frame(std::move(*item.value)));
        case BroadcastRecv<LiveFrame>::Kind::Lagged:
          continue;  // the client is given no sign of the gap
        case BroadcastRecv<LiveFrame>::Kind::Closed:
          return BodyPoll::end();
        case BroadcastRecv<LiveFrame>::Kind::Empty:
          break;
      }
      if (now >= keep_alive_due_) {
        keep_alive_due_ = now + interval_;
        return BodyPoll::make_frame(StreamFrame{kSseKeepAliveFrame, nullptr, {}});
      }
      return BodyPoll::pending(keep_alive_due_);
    }
  }

  // The waker sits on the receiver, so a publish wakes a pending poll without waiting for the
  // keep-alive deadline.
  void set_waker(std::shared_ptr<Waker> waker) override { receiver_.set_waker(std::move(waker)); }

  // The frames a stalled stream writes count in the live account (keep-alive
  // frames own nothing): see hold_stalled_frames.
  std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                std::function<void()> end) override {
    auto hold = hold_stalled_frames(receiver_, held, copied, std::move(end), progress());
    // When hold_stalled_frames gives nothing back, no stall object is made and the caller gets
    // null.
    if (!hold) return nullptr;
    return std::make_shared<BroadcastAccount::Stall>(std::move(hold));
  }

 private:
  BroadcastReceiver<LiveFrame> receiver_;
  std::chrono::nanoseconds interval_;
  Clock::time_point keep_alive_due_;
};

}  // namespace

StreamFrame sse_event_frame(SharedText text) {
  // Null text and empty text both become the lone newline, so neither is written as an empty data
  // line.
  if (!text || text->empty()) return StreamFrame{"\n", nullptr, {}};
  return StreamFrame{"data: ", std::move(text), "\n\n"};
}

std::shared_ptr<StreamBody> make_event_stream_body(BroadcastReceiver<LiveFrame> receiver,
                                                   StreamBody::Clock::time_point built,
                                                   std::chrono::nanoseconds interval) {
  return std::make_shared<EventStreamBody>(std::move(receiver), built, interval);
}

boost::asio::awaitable<HttpResponse> open_event_stream(SessionStore store, std::string id) {
  std::optional<BroadcastReceiver<LiveFrame>> receiver;
  auto subscribe = [&receiver](const Session& session) { receiver.emplace(session.events_tx.subscribe()); };
  // The result of read_live is not used. Whether receiver was filled is what shows that the
  // session was live.
  co_await store.read_live(id, subscribe);
  if (!receiver) {
    // The sending side goes at once: the body finds the channel closed.
    receiver.emplace(broadcast_channel<LiveFrame>(kUnknownSessionCapacity).second);
  }
  HttpResponse response;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  // Timing from now() means the first keep-alive is due one interval after the response is built.
  response.stream = make_event_stream_body(std::move(*receiver), StreamBody::Clock::now());
  co_return response;
}

}  // namespace morva::server
