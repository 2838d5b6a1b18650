#include "ingest/batch_answer_stream.h"

#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::server {

namespace {

namespace asio = boost::asio;

// What the batch and the transport share.
class Shared final : public BatchAnswerSink {
 public:
  Shared(std::string first, std::size_t held_bytes, std::shared_ptr<Waker> woken,
         std::shared_ptr<AnswerBudget> answers)
      : limit_(held_bytes), woken_(std::move(woken)), answers_(std::move(answers)), pending_(std::move(first)) {}

  void write(std::string_view text) override { append(text, false); }
  void finish(std::string_view text) override { append(text, true); }
  void cut() override {
    if (auto waker = drop()) waker->wake();
  }

  asio::awaitable<void> room(Notifier& woken, std::function<bool()> hurry) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (!full()) co_return;
      if (hurry()) {
        cut();
        co_return;
      }
      // Slower than the batch is not taking nothing: a client that does not
      // take gives way only where room is needed, in its order (this one or
      // another), and is otherwise ended by its transport's limit on no
      // progress.
      if (answers_) answers_->give_way_to_limit();
      const TakeProgress::Clock::time_point now = TakeProgress::Clock::now();
      const bool taking = progress_->taking(now);
      // Woken when the transport takes or drops the body, or when the
      // server stops; looked at again when the client would have shown that
      // it takes nothing, had it taken nothing since, and then every grace.
      asio::steady_timer look(co_await asio::this_coro::executor,
                              taking ? progress_->kept_up_to() + kTakingGrace : now + kTakingGrace);
      co_await (woken.wait() || look.async_wait(asio::use_awaitable));
    }
  }

  // Nothing more is sent: what is held goes, and what comes is dropped. The
  // waker that was set, for whoever still pulls.
  std::shared_ptr<Waker> drop() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    pending_ = std::string();
    return std::exchange(waker_, nullptr);
  }

  // The body went: a batch waiting for its client writes on.
  void dropped() {
    drop();
    woken_->wake();
  }

  BodyPoll poll() {
    bool was_full = false;
    BodyPoll next = BodyPoll::pending(std::nullopt);
    {
      std::lock_guard lock(mutex_);
      if (cut_) return BodyPoll::abort();
      if (!pending_.empty()) {
        was_full = written_since_taken_ >= limit_;
        written_since_taken_ = 0;
        next = BodyPoll::make_frame(
            StreamFrame{{}, std::make_shared<const std::string>(std::exchange(pending_, {})), {}});
      } else if (finished_) {
        next = BodyPoll::end();
      }
    }
    // Outside the mutex: a waker may post to the batch at once.
    if (was_full) woken_->wake();
    return next;
  }

  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  void follow(std::shared_ptr<const TakeProgress> progress) { progress_ = std::move(progress); }

  // The most it holds: what it started with and what was written since the
  // transport last took, each up to the limit and one write beyond.
  std::size_t most_held() const { return 2 * limit_; }

 private:
  bool full() {
    std::lock_guard lock(mutex_);
    return !cut_ && written_since_taken_ >= limit_;
  }

  void append(std::string_view text, bool last) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      if (cut_) return;
      pending_ += text;
      written_since_taken_ += text.size();
      finished_ = last;
      waker = waker_;
    }
    // Outside the mutex: a waker may post to the transport at once.
    if (waker) waker->wake();
  }

  const std::size_t limit_;
  const std::shared_ptr<Waker> woken_;
  const std::shared_ptr<AnswerBudget> answers_;  // null: none
  std::shared_ptr<const TakeProgress> progress_;  // set before it is shared
  std::mutex mutex_;                              // guards what follows
  std::string pending_;
  std::size_t written_since_taken_ = 0;  // the text it started with is not counted
  bool finished_ = false;
  bool cut_ = false;
  std::shared_ptr<Waker> waker_;
};

class Body final : public StreamBody {
 public:
  explicit Body(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Nobody takes the text any more, and nobody is to be woken.
  ~Body() override { shared_->dropped(); }

  BodyPoll poll(Clock::time_point) override { return shared_->poll(); }
  void set_waker(std::shared_ptr<Waker> waker) override { shared_->set_waker(std::move(waker)); }
  bool finite() const override { return true; }
  std::size_t built_bytes() const override { return shared_->most_held(); }

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace

BatchAnswerStream make_batch_answer_stream(std::string first, std::size_t held_bytes, std::shared_ptr<Waker> woken,
                                           std::shared_ptr<AnswerBudget> answers) {
  auto shared = std::make_shared<Shared>(std::move(first), held_bytes, std::move(woken), std::move(answers));
  auto body = std::make_shared<Body>(shared);
  shared->follow(body->progress());
  return {shared, std::move(body)};
}

}  // namespace morva::server
