#include "http/answer_body.h"

#include <utility>

namespace morva::server {

void SharedPieces::text(std::string_view framing) {
  if (framing.empty()) return;
  if (pieces_.empty() || pieces_.back().shared) pieces_.emplace_back();
  pieces_.back().framing.append(framing);
  size_ += framing.size();
}

void SharedPieces::shared(SharedText shared) {
  if (!shared) return;
  if (pieces_.empty() || pieces_.back().shared) pieces_.emplace_back();
  size_ += shared->size();
  pieces_.back().shared = std::move(shared);
}

std::string SharedPieces::joined() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& piece : pieces_) {
    out += piece.framing;
    if (piece.shared) out += *piece.shared;
  }
  return out;
}

class PiecesBody final : public StreamBody {
 public:
  explicit PiecesBody(SharedPieces pieces) : pieces_(std::move(pieces.pieces_)) {}

  // A piece sent is let go at the next pull: an event the session dropped
  // meanwhile is freed as soon as its text has gone out.
  BodyPoll poll(Clock::time_point) override {
    if (next_ > 0) pieces_[next_ - 1] = {};
    if (next_ == pieces_.size()) return BodyPoll::end();
    const auto& piece = pieces_[next_++];
    return BodyPoll::make_frame(StreamFrame{piece.framing, piece.shared, {}});
  }
  void set_waker(std::shared_ptr<Waker>) override {}  // every piece is ready
  bool finite() const override { return true; }

 private:
  std::vector<SharedPieces::Piece> pieces_;
  std::size_t next_ = 0;
};

namespace {

class WrittenBody final : public StreamBody {
 public:
  WrittenBody(PieceWriter next, std::size_t built_bytes) : next_(std::move(next)), built_bytes_(built_bytes) {}

  BodyPoll poll(Clock::time_point) override {
    for (;;) {
      if (done_) return BodyPoll::end();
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
  bool finite() const override { return true; }
  std::size_t built_bytes() const override { return built_bytes_; }

 private:
  PieceWriter next_;
  const std::size_t built_bytes_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<StreamBody> make_pieces_body(SharedPieces pieces) {
  return std::make_shared<PiecesBody>(std::move(pieces));
}

std::shared_ptr<StreamBody> make_written_body(PieceWriter next, std::size_t built_bytes) {
  return std::make_shared<WrittenBody>(std::move(next), built_bytes);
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

HttpResponse streamed_json_response(SharedPieces pieces, int status) {
  const std::size_t length = pieces.size();
  return streamed_json_response(make_pieces_body(std::move(pieces)), length, status);
}

std::string drain_body(StreamBody& body, const std::function<void()>& run_pending) {
  std::string out;
  for (bool ran = false;;) {
    BodyPoll next = body.poll(StreamBody::Clock::now());
    if (next.kind == BodyPoll::Kind::Frame) {
      out += next.frame.text();
      ran = false;
      continue;
    }
    if (next.kind == BodyPoll::Kind::End || !run_pending || ran) return out;
    run_pending();
    ran = true;
  }
}

}  // namespace morva::server
