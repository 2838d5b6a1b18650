#include "http/answer_body.h"

#include <utility>
#include <vector>

#include "base/channels/live_account.h"

namespace morva::server {

namespace {

class WrittenBody final : public StreamBody {
 public:
  WrittenBody(PieceWriter next, std::size_t built_bytes, WriterCut cut)
      : next_(std::move(next)), built_bytes_(built_bytes), cut_(std::move(cut)) {}

  BodyPoll poll(Clock::time_point) override {
    for (;;) {
      if (done_) return BodyPoll::end();
      if (cut_ && cut_->load(std::memory_order_acquire)) {
        next_ = nullptr;
        return BodyPoll::abort();
      }
      // A new text each time: the frame before may still be going out (a
      // transport copies only small frames; see http/outgoing_bytes.h).
      auto frame = std::make_shared<std::string>();
      done_ = !next_(*frame);
      if (done_) next_ = nullptr;  // what the writer held goes with it
      if (frame->empty()) continue;
      return BodyPoll::make_frame(StreamFrame{{}, std::move(frame), {}});
    }
  }
  void set_waker(std::shared_ptr<Waker>) override {}  // every frame is written when pulled
  std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                std::function<void()> end) override {
    return hold_stalled_answer(held, copied, std::move(end), progress());
  }
  bool finite() const override { return true; }
  std::size_t built_bytes() const override { return built_bytes_; }

 private:
  PieceWriter next_;
  const std::size_t built_bytes_;
  const WriterCut cut_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<void> hold_stalled_answer(std::span<const SharedText> held, std::size_t copied,
                                          std::function<void()> end,
                                          std::shared_ptr<const TakeProgress> progress) {
  // A frame's string and its shared owner's block beside its text.
  constexpr std::uint64_t kFrameOverhead = 96;
  std::vector<BroadcastAccount::Piece> pieces;
  pieces.reserve(held.size() + 1);
  for (const SharedText& text : held) {
    if (text) pieces.push_back({text.get(), kFrameOverhead + text->capacity()});
  }
  if (copied > 0) pieces.push_back({nullptr, copied});
  if (pieces.empty()) return nullptr;
  return std::make_shared<BroadcastAccount::Stall>(
      BroadcastAccount::stall(live_event_account(), pieces, std::move(end), std::move(progress)));
}

std::shared_ptr<StreamBody> make_written_body(PieceWriter next, std::size_t built_bytes, WriterCut cut) {
  return std::make_shared<WrittenBody>(std::move(next), built_bytes, std::move(cut));
}

HttpResponse streamed_json_response(std::shared_ptr<StreamBody> body, std::optional<std::size_t> length,
                                    int status) {
  HttpResponse response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  if (length) response.headers.add("content-length", std::to_string(*length));
  response.stream = std::move(body);
  return response;
}

std::string drain_body(StreamBody& body, const std::function<bool()>& run_pending) {
  std::string out;
  for (;;) {
    BodyPoll next = body.poll(StreamBody::Clock::now());
    if (next.kind == BodyPoll::Kind::Frame) {
      out += next.frame.text();
      continue;
    }
    if (next.kind != BodyPoll::Kind::Pending || !run_pending || !run_pending()) return out;
  }
}

}  // namespace morva::server
