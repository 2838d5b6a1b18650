#include "ingest/batch_answer_stream.h"

#include <mutex>
#include <utility>

namespace morva::server {

namespace {

// What the batch and the transport share.
class Shared final : public BatchAnswerSink {
 public:
  Shared(std::string first, std::size_t held_bytes) : limit_(held_bytes), pending_(std::move(first)) {}

  void write(std::string_view text) override { append(text, false); }
  void finish(std::string_view text) override { append(text, true); }
  void cut() override {
    if (auto waker = drop()) waker->wake();
  }

  // Nothing more is sent: what is held goes, and what comes is dropped. The
  // waker that was set, for whoever still pulls.
  std::shared_ptr<Waker> drop() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    pending_ = std::string();
    return std::exchange(waker_, nullptr);
  }

  BodyPoll poll() {
    std::lock_guard lock(mutex_);
    if (cut_) return BodyPoll::abort();
    if (!pending_.empty()) {
      written_since_taken_ = 0;
      return BodyPoll::make_frame(StreamFrame{{}, std::make_shared<const std::string>(std::exchange(pending_, {})), {}});
    }
    return finished_ ? BodyPoll::end() : BodyPoll::pending(std::nullopt);
  }

  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  // The most it holds: what it started with and what was written since the
  // transport last took, each up to the limit and one write beyond.
  std::size_t most_held() const { return 2 * limit_; }

 private:
  void append(std::string_view text, bool last) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      if (cut_) return;
      if (written_since_taken_ > 0 && written_since_taken_ + text.size() > limit_) {
        // Its client fell behind by the most an answer may hold: it pays,
        // not the server.
        cut_ = true;
        pending_ = std::string();
      } else {
        pending_ += text;
        written_since_taken_ += text.size();
        finished_ = last;
      }
      waker = waker_;
    }
    // Outside the mutex: a waker may post to the transport at once.
    if (waker) waker->wake();
  }

  const std::size_t limit_;
  std::mutex mutex_;  // guards what follows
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
  ~Body() override { shared_->drop(); }

  BodyPoll poll(Clock::time_point) override { return shared_->poll(); }
  void set_waker(std::shared_ptr<Waker> waker) override { shared_->set_waker(std::move(waker)); }
  bool finite() const override { return true; }
  std::size_t built_bytes() const override { return shared_->most_held(); }

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace

BatchAnswerStream make_batch_answer_stream(std::string first, std::size_t held_bytes) {
  auto shared = std::make_shared<Shared>(std::move(first), held_bytes);
  return {shared, std::make_shared<Body>(shared)};
}

}  // namespace morva::server
