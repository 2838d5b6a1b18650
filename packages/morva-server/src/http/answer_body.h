// Answers that grow with what the server holds (a session's events, the
// list of sessions), sent piece by piece as the client takes them instead of
// built whole: a reader costs pointers and one bounded frame, not a copy of
// the answer, and a client that does not read holds no copy and denies
// nothing to others (answer_budget.h counts only built answers).
//
// A writer appends the next rows when the transport pulls: an event's text,
// a session's row, written from what the answer took under the session's
// lock (pointers to kept entries), so no whole copy of the answer is ever
// made. It ends by itself (StreamBody::finite).
//
// Threads: built by the handler, then pulled by the one connection that
// writes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channels/broadcast.h"
#include "http/http_message.h"

namespace morva::server {

// A written answer's frame reaches at least this size before it goes out, so
// a frame carries many small rows; a frame holds whole rows, so one that
// holds a large row (one event's text, up to a few times the body limit) is
// that row's size. What one reader holds beyond its pointers.
inline constexpr std::size_t kAnswerFrameBytes = 64 * 1024;

// Appends the answer's next rows to `out` (empty when called), at least
// kAnswerFrameBytes unless the answer ends; returns false once the answer is
// complete (`out` then holds its last bytes, possibly none). Called by the
// transport's thread, one call at a time, until it returns false.
using PieceWriter = std::function<bool(std::string& out)>;

// What a growing answer's stream holds while its client does not take it:
// the frames `held` (and `copied` bytes of theirs) count in the live account
// (base/channels/live_account.h) beside the event streams' frames, until the
// hold is destroyed; past the account the stream whose client (`progress`,
// the body's own) is first to give way (of those not taking, the one that
// took least) is ended through `end`. A
// reader that stops reading pays, never one that keeps taking. Without a
// progress the hold counts as behind since it began.
std::shared_ptr<void> hold_stalled_answer(std::span<const SharedText> held, std::size_t copied,
                                          std::function<void()> end,
                                          std::shared_ptr<const TakeProgress> progress = nullptr);

// The same hold, registered once per answer rather than once per frame the
// socket cannot take at once: a large answer to a reader that takes as fast
// as the socket allows stalls at nearly every frame, and a registration each
// time (an allocation or several, the account's order) cost a list read 1.4
// times its time. Each stall says what it holds then (`hold`), and `clear`
// once the write is done; the ender and the progress are the answer's.
//
// Threads: its writer's; the account may end it from any thread.
class AnswerStall {
 public:
  AnswerStall(std::function<void()> end, std::shared_ptr<const TakeProgress> progress);
  AnswerStall(const AnswerStall&) = delete;
  AnswerStall& operator=(const AnswerStall&) = delete;

  void hold(std::span<const SharedText> held, std::size_t copied);
  void clear();

 private:
  BroadcastAccount::Stall stall_;
  std::vector<BroadcastAccount::Piece> pieces_;  // kept for its room
  bool holding_ = false;
};

// hold_stalled_answer through the answer's one registration, `stall` (made
// at its first stall, with `end` and `progress`; the later ones' are the
// same answer's): what it returns holds what the frame holds until let go.
std::shared_ptr<void> hold_stalled_answer(std::shared_ptr<AnswerStall>& stall, std::span<const SharedText> held,
                                          std::size_t copied, std::function<void()> end,
                                          std::shared_ptr<const TakeProgress> progress);

// Set, from any thread, once what a writer writes from was taken from it:
// its answer cannot be completed. A cut writer writes nothing more (it
// leaves `out` empty and returns true).
using WriterCut = std::shared_ptr<const std::atomic<bool>>;

// A writer that may hand on a text it shares with other answers (an event
// that many readers write at once): it sets `out` to the answer's next
// frame, whose head and tail are texts that live as long as the program
// (empty for none); otherwise as PieceWriter.
using FrameWriter = std::function<bool(StreamFrame& out)>;

// The body that sends what `next` writes, one frame per call; `built_bytes`
// is what the writer holds built for the whole answer (StreamBody::built_bytes).
// Once `cut` is set the body lets the writer go and reports
// BodyPoll::abort(): the transport ends the answer without a clean end.
std::shared_ptr<StreamBody> make_written_body(PieceWriter next, std::size_t built_bytes = 0, WriterCut cut = {});
std::shared_ptr<StreamBody> make_written_frames(FrameWriter next, std::size_t built_bytes = 0, WriterCut cut = {});

// A JSON answer (status 200 unless `status`) sent from `body`; its length
// is given when known, so a HEAD answer tells it.
HttpResponse streamed_json_response(std::shared_ptr<StreamBody> body, std::optional<std::size_t> length,
                                    int status = 200);

// Every byte of a body that ends by itself, pulled at once (for tests and
// tools). When the body waits, `run_pending` runs what it waits for (the
// coroutines of a private loop) and says whether anything ran; the body is
// pulled again after each run that did. A body that waits with none given,
// or when a run finds nothing, ends the text there.
std::string drain_body(StreamBody& body, const std::function<bool()>& run_pending = {});

}  // namespace morva::server
