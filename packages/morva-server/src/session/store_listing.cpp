#include "session/store_listing.h"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "http/answer_body.h"

namespace morva::server {

namespace {

namespace asio = boost::asio;

// A frame's text is reserved once at this size: rows go past
// kAnswerFrameBytes by one row before it goes out, so it rarely grows.
constexpr std::size_t kFrameReserve = kAnswerFrameBytes + kAnswerFrameBytes / 4;

class StoreRowsBody final : public StreamBody, public std::enable_shared_from_this<StoreRowsBody> {
 public:
  StoreRowsBody(SessionStore store, StoreOrder order, StoreRowsText text, asio::any_io_executor executor)
      : store_(std::move(store)), text_(std::move(text)), executor_(std::move(executor)), cursor_(store_.cursor(order)) {}

  BodyPoll poll(Clock::time_point) override {
    SessionHandle busy;
    BodyPoll out = BodyPoll::pending(std::nullopt);
    {
      std::lock_guard lock(mutex_);
      if (ended_ && frame_.empty()) return BodyPoll::end();
      if (!waiting_) busy = fill();
      // A frame goes out full, or with what there is while a row waits (the
      // client has it meanwhile), or last.
      if (frame_.size() >= kAnswerFrameBytes || (!frame_.empty() && (busy || ended_))) {
        out = BodyPoll::make_frame(StreamFrame{{}, std::make_shared<const std::string>(std::exchange(frame_, {})), {}});
      }
      if (busy) waiting_ = true;
    }
    // Outside the mutex: the coroutine may run at once on this thread.
    if (busy) {
      asio::co_spawn(executor_, wait_for_row(weak_from_this(), std::move(busy)), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
    }
    return out;
  }

  void set_waker(std::shared_ptr<Waker> waker) override {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                std::function<void()> end) override {
    // Judged by its own client's progress, as every answer's stall is.
    return hold_stalled_answer(account_stall_, held, copied, std::move(end), progress());
  }

  bool finite() const override { return true; }

 private:
  // Registered in the live account once, at the first stall (strand only),
  // so a frame the socket does not take at once costs no allocation.
  std::shared_ptr<AnswerStall> account_stall_;

  // Under mutex_: writes rows until the frame is full or the answer ends;
  // returns the session whose lock is busy, whose row comes next (the cursor
  // is past it already).
  SessionHandle fill() {
    if (ended_) return nullptr;
    if (frame_.capacity() == 0) frame_.reserve(kFrameReserve);
    if (!opened_) {
      frame_ += text_.open;
      opened_ = true;
    }
    std::array<SessionHandle, kStoreWalkStep> step;
    while (frame_.size() < kAnswerFrameBytes) {
      const std::size_t found = store_.next(cursor_, step);
      std::size_t written = 0;
      SessionHandle busy;
      for (; written < found && frame_.size() < kAnswerFrameBytes; ++written) {
        SessionHandle& handle = step[written];
        auto session = handle->try_read();
        if (!session) {
          busy = std::move(handle);
          break;
        }
        write_row(*handle, **session);
      }
      if (busy) {
        cursor_.pass(*busy);
        return busy;
      }
      if (written > 0) cursor_.pass(*step[written - 1]);
      for (SessionHandle& taken : step) taken.reset();
      if (written == found && found < step.size()) {
        text_.close(frame_, rows_);
        ended_ = true;
        break;
      }
    }
    return nullptr;
  }

  // Under mutex_ and the session's read lock.
  void write_row(const StoredSession& handle, const Session& session) {
    if (handle.removed()) return;
    const std::size_t before = frame_.size();
    if (rows_ > 0) frame_ += ',';
    if (text_.row(frame_, handle, session)) {
      ++rows_;
    } else {
      frame_.resize(before);
    }
  }

  // The row of a session whose lock was busy, written once it comes; the
  // body is not held while the lock is awaited, so a body its transport
  // dropped ends this at once after.
  static asio::awaitable<void> wait_for_row(std::weak_ptr<StoreRowsBody> weak, SessionHandle handle) {
    auto session = co_await handle->read();
    auto self = weak.lock();
    if (!self) co_return;
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(self->mutex_);
      self->write_row(*handle, *session);
      self->waiting_ = false;
      waker = self->waker_;
    }
    if (waker) waker->wake();
  }

  const SessionStore store_;
  const StoreRowsText text_;
  const asio::any_io_executor executor_;

  std::mutex mutex_;  // guards what follows, shared by the transport and a waiting row
  StoreCursor cursor_;
  std::string frame_;
  std::uint64_t rows_ = 0;
  bool opened_ = false;
  bool ended_ = false;
  bool waiting_ = false;  // a coroutine waits for the lock of the next row
  std::shared_ptr<Waker> waker_;
};

}  // namespace

std::shared_ptr<StreamBody> store_rows_body(SessionStore store, StoreOrder order, StoreRowsText text,
                                            asio::any_io_executor executor) {
  return std::make_shared<StoreRowsBody>(std::move(store), order, std::move(text), std::move(executor));
}

}  // namespace morva::server
