/*
 * Turns writer callbacks into pull-based response bodies and accounts for answer text that a
 * stalled transport still holds. A WrittenBody calls its writer on each poll, skips empty frames,
 * ends after the writer reports its last frame, and aborts once the shared cut flag is set. On a
 * stall, held frames and copied bytes become pieces registered with the live event account. A body
 * keeps one AnswerStall across stalls and hands the transport an Unstall token whose destruction
 * drops the hold. drain_body pulls a body into one string, running pending work while it waits.
 */
#include "http/answer_body.h"

#include <utility>
#include <vector>

#include "base/channels/live_account.h"

namespace morva::server {

namespace {

// Holds a stall while its transport waits: what it held stops counting
// when the transport lets go.
class Unstall {
 public:
  explicit Unstall(std::shared_ptr<AnswerStall> stall) : stall_(std::move(stall)) {}
  Unstall(const Unstall&) = delete;
  Unstall& operator=(const Unstall&) = delete;
  // Runs when the transport drops the returned token; clear does nothing unless something is still
  // held.
  ~Unstall() { stall_->clear(); }

 private:
  const std::shared_ptr<AnswerStall> stall_;
};

class WrittenBody final : public StreamBody {
 public:
  WrittenBody(FrameWriter next, std::size_t built_bytes, WriterCut cut)
      : next_(std::move(next)), built_bytes_(built_bytes), cut_(std::move(cut)) {}

  // Each poll returns at most one non-empty frame; empty frames loop straight to the next writer
  // call.
  BodyPoll poll(Clock::time_point) override {
    for (;;) {
      if (done_) return BodyPoll::end();
      // Checked before every writer call, so once the cut is set no more frames are made, and the
      // writer and what it captured are released before the abort.
      if (cut_ && cut_->load(std::memory_order_acquire)) {
        next_ = nullptr;
        return BodyPoll::abort();
      }
      StreamFrame frame;
      // The writer returns false along with its last frame, which is still sent; the next poll
      // then ends.
      done_ = !next_(frame);
      if (done_) next_ = nullptr;  // what the writer held goes with it
      if (frame.empty()) continue;
      return BodyPoll::make_frame(std::move(frame));
    }
  }
  void set_waker(std::shared_ptr<Waker>) override {}  // every frame is written when pulled
  // Registered with the live account at the first stall only: every later
  // one says what it holds, until the transport lets go of its hold.
  std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                std::function<void()> end) override {
    return hold_stalled_answer(stall_, held, copied, std::move(end), progress());
  }
  bool finite() const override { return true; }
  std::size_t built_bytes() const override { return built_bytes_; }

 private:
  FrameWriter next_;
  const std::size_t built_bytes_;
  const WriterCut cut_;
  bool done_ = false;
  std::shared_ptr<AnswerStall> stall_;
};

}  // namespace

namespace {

// A frame's string and its shared owner's block beside its text.
constexpr std::uint64_t kFrameOverhead = 96;

// Each held text counts the fixed overhead plus its capacity, not its size; copied bytes form one
// keyless piece. Example: one text of capacity 160 and 40 copied bytes give pieces of 256 and 40.
void stalled_pieces(std::span<const SharedText> held, std::size_t copied, std::vector<BroadcastAccount::Piece>& out) {
  // Clearing first lets AnswerStall::hold refill its member vector in place, keeping its capacity
  // across stalls.
  out.clear();
  for (const SharedText& text : held) {
    if (text) out.push_back({text.get(), kFrameOverhead + text->capacity()});
  }
  if (copied > 0) out.push_back({nullptr, copied});
}

}  // namespace

std::shared_ptr<void> hold_stalled_answer(std::span<const SharedText> held, std::size_t copied,
                                          std::function<void()> end,
                                          std::shared_ptr<const TakeProgress> progress) {
  std::vector<BroadcastAccount::Piece> pieces;
  pieces.reserve(held.size() + 1);
  stalled_pieces(held, copied, pieces);
  // When nothing is held there is nothing to account, and the caller gets no token.
  if (pieces.empty()) return nullptr;
  return std::make_shared<BroadcastAccount::Stall>(
      BroadcastAccount::stall(live_event_account(), pieces, std::move(end), std::move(progress)));
}

// Starts idle: the stall is registered with its end and progress but holds nothing until hold is
// called.
AnswerStall::AnswerStall(std::function<void()> end, std::shared_ptr<const TakeProgress> progress)
    : stall_(BroadcastAccount::idle_stall(live_event_account(), std::move(end), std::move(progress))) {}

void AnswerStall::hold(std::span<const SharedText> held, std::size_t copied) {
  stalled_pieces(held, copied, pieces_);
  // Records whether anything is held, so clear can skip the account when nothing is.
  holding_ = !pieces_.empty();
  stall_.hold(pieces_);
}

std::shared_ptr<void> hold_stalled_answer(std::shared_ptr<AnswerStall>& stall, std::span<const SharedText> held,
                                          std::size_t copied, std::function<void()> end,
                                          std::shared_ptr<const TakeProgress> progress) {
  // Created on the first stall with that stall's end and progress; the ones passed by later stalls
  // go unused.
  if (!stall) stall = std::make_shared<AnswerStall>(std::move(end), std::move(progress));
  stall->hold(held, copied);
  // Every token shares the one AnswerStall, and dropping any token clears whatever is held at that
  // moment.
  return std::make_shared<Unstall>(stall);
}

void AnswerStall::clear() {
  // The exchange makes a repeated clear, or a clear after an empty hold, a no-op.
  if (!std::exchange(holding_, false)) return;
  stall_.hold({});
}

std::shared_ptr<StreamBody> make_written_body(PieceWriter next, std::size_t built_bytes, WriterCut cut) {
  FrameWriter frames = [next = std::move(next)](StreamFrame& out) {
    // A new text each time: the frame before may still be going out (a
    // transport copies only small frames; see http/outgoing_bytes.h).
    auto text = std::make_shared<std::string>();
    // The writer fills the fresh string, which is then moved into the frame so the frame owns it.
    const bool more = next(*text);
    out = StreamFrame{{}, std::move(text), {}};
    return more;
  };
  return make_written_frames(std::move(frames), built_bytes, std::move(cut));
}

std::shared_ptr<StreamBody> make_written_frames(FrameWriter next, std::size_t built_bytes, WriterCut cut) {
  return std::make_shared<WrittenBody>(std::move(next), built_bytes, std::move(cut));
}

HttpResponse streamed_json_response(std::shared_ptr<StreamBody> body, std::optional<std::size_t> length,
                                    int status) {
  HttpResponse response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  // Without a known length no content-length header is added.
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
    // On Pending, polling resumes only if run_pending exists and returns true; end, abort or no
    // runnable work returns the text collected so far.
    if (next.kind != BodyPoll::Kind::Pending || !run_pending || !run_pending()) return out;
  }
}

}  // namespace morva::server
