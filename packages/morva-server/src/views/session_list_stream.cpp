#include "views/session_list_stream.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/answer_body.h"
#include "views/sessions.h"

namespace morva::server {

namespace {

namespace asio = boost::asio;

struct ListedSession {
  std::weak_ptr<StoredSession> handle;
  std::string created;  // the row's "created_at" text, which orders the list
};

// The list's order, made once for a set of sessions and shared by every
// reader that finds the store holding the same ones: a thousand readers of a
// large store hold it once, not once each. Never changed once made.
struct ListOrder {
  std::vector<std::weak_ptr<StoredSession>> in_map_order;  // what it was made from
  std::vector<ListedSession> sorted;
};

// The newest order while any reader holds it.
std::mutex g_order_mutex;
std::weak_ptr<const ListOrder> g_order;

// The store holds the sessions `order` was made from, in the same order. A
// weak pointer keeps its session's control block, so no session made since
// can pass for one of them.
bool made_from(const ListOrder& order, const std::vector<SessionHandle>& listed) {
  if (order.in_map_order.size() != listed.size()) return false;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& was = order.in_map_order[i];
    if (was.owner_before(listed[i]) || listed[i].owner_before(was)) return false;
  }
  return true;
}

asio::awaitable<std::shared_ptr<const ListOrder>> list_order(const SessionStore& store) {
  const std::vector<SessionHandle> listed = store.list();
  {
    std::lock_guard lock(g_order_mutex);
    if (auto order = g_order.lock(); order && made_from(*order, listed)) co_return order;
  }
  auto order = std::make_shared<ListOrder>();
  order->in_map_order.assign(listed.begin(), listed.end());
  order->sorted.reserve(listed.size());
  for (const SessionHandle& handle : listed) {
    auto session = co_await handle->read();
    if (handle->removed()) continue;
    order->sorted.push_back({handle, session_created_text(*session)});
  }
  // Newest first, as session_list_json orders its rows; ties keep the map's order.
  std::stable_sort(order->sorted.begin(), order->sorted.end(),
                   [](const ListedSession& a, const ListedSession& b) { return a.created > b.created; });
  {
    std::lock_guard lock(g_order_mutex);
    g_order = order;
  }
  co_return order;
}

class SessionListBody final : public StreamBody, public std::enable_shared_from_this<SessionListBody> {
 public:
  SessionListBody(std::shared_ptr<const ListOrder> order, asio::any_io_executor executor)
      : order_(std::move(order)), executor_(std::move(executor)) {}

  BodyPoll poll(Clock::time_point) override {
    BodyPoll out = BodyPoll::pending(std::nullopt);
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (!ready_.empty()) {
        out = BodyPoll::make_frame(StreamFrame{{}, std::make_shared<const std::string>(std::exchange(ready_, {})), {}});
      } else if (ended_) {
        return BodyPoll::end();
      }
      // The next frame is written while this one goes out.
      start = !ended_ && !std::exchange(producing_, true);
    }
    // Outside the mutex: the coroutine may start at once on this thread.
    if (start) asio::co_spawn(executor_, produce(weak_from_this()), asio::detached);
    return out;
  }

  void set_waker(std::shared_ptr<Waker> waker) override {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  bool finite() const override { return true; }

 private:
  // One frame of rows, each read under its session's read lock and let go
  // before the next is awaited. Holds the body only between waits: a body
  // its transport dropped ends the coroutine at the next row.
  static asio::awaitable<void> produce(std::weak_ptr<SessionListBody> weak) {
    std::string frame;
    bool ended = false;
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      if (!self->opened_) {
        frame += "{\"sessions\":[";
        self->opened_ = true;
      }
      if (frame.size() >= kAnswerFrameBytes) break;
      if (self->next_ == self->order_->sorted.size()) {
        frame += "],\"total\":" + std::to_string(self->rows_) + '}';
        ended = true;
        break;
      }
      // Weak: a stalled client keeps no session alive.
      const SessionHandle handle = self->order_->sorted[self->next_++].handle.lock();
      self.reset();  // nothing of the body is held while the lock is awaited
      if (!handle || handle->removed()) continue;
      auto session = co_await handle->read();
      if (handle->removed()) continue;
      self = weak.lock();
      if (!self) co_return;
      if (self->rows_++ > 0) frame += ',';
      append_session_row(frame, handle->id(), *session);
    }
    auto self = weak.lock();
    if (!self) co_return;
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(self->mutex_);
      self->ready_ = std::move(frame);
      self->ended_ = ended;
      self->producing_ = false;
      waker = self->waker_;
    }
    if (waker) waker->wake();
  }

  // Read and changed only by the one coroutine producing (at most one runs).
  const std::shared_ptr<const ListOrder> order_;
  std::size_t next_ = 0;
  std::uint64_t rows_ = 0;
  bool opened_ = false;
  const asio::any_io_executor executor_;

  std::mutex mutex_;  // guards what follows, shared by the transport and the coroutine
  std::string ready_;
  bool ended_ = false;
  bool producing_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace

asio::awaitable<HttpResponse> session_list_response(SessionStore store) {
  std::shared_ptr<const ListOrder> order = co_await list_order(store);
  auto body = std::make_shared<SessionListBody>(std::move(order), co_await asio::this_coro::executor);
  HttpResponse response;
  response.headers.add("content-type", "application/json");
  response.stream = std::move(body);
  co_return response;
}

}  // namespace morva::server
