// Bytes held in built answers that their clients have not taken yet. A client
// that never reads (an HTTP/2 peer whose window is zero, an HTTP/1.1 socket
// that does not drain) keeps each answer it asked for until the write time
// limit: without a bound, a hundred streams per connection of a multi-megabyte
// answer each hold gigabytes until the kernel kills the process and every
// session since the last autosave is lost. `bench/answer_memory.sh` shows it.
//
// The rule: a built answer is let out when its bytes fit beside what its
// budgets hold, or when those budgets hold nothing at all: an answer alone on
// an idle server is always served, whatever its size, so a budget refuses an
// answer only while other answers not yet read hold the room it needs (and
// their clients are taking them, below), and the client is told whose. An
// answer that grows with what the server holds (a session's events, its
// prompts, the list of sessions) is not built: it is sent piece by piece
// from what the server keeps (http/answer_body.h), costs its reader pointers
// and one bounded frame, and counts only the little it builds. Built answers are bounded by their routes, mostly far below a
// budget; one that is not (a few megabytes of a session's short members
// beside a busy connection) waits for the others to be read, never for ever.
//
// An answer is admitted against its connection's budget (HTTP/2 only: an
// HTTP/1.1 connection holds one answer at a time) and the server's. Who holds
// room must use it: an answer that does not fit makes room by ending the
// answers whose clients do not take them, those that took least lately first
// (base/take_progress.h, GiveWayOrder), each ended as a cut and its room
// uncounted at once, until it fits; it is
// refused, so the connection answers 503 instead of holding it, only when
// every answer that holds the room it needs is taken as it goes (or cannot be
// ended). Neither the one that asks nor one whose client takes is ever ended
// for room.
//
// Only reads are judged after their handler. A refused change that had been
// applied would be applied again by a client that retries (a batch of events
// stored twice), so a change is judged before its handler runs: refused while
// its connection holds unread answers and a budget is full, and otherwise let
// through, its answer then going out whatever the budgets hold by then. A
// connection that holds nothing is never refused a change: the hook scripts
// post each event on a connection of their own, and one client that does not
// read must not cost every agent its events. The change's answer (a few
// hundred bytes: an acknowledgement, a verdict) still counts against the
// budgets, so reads wait for it. What changes may hold beyond a budget is one
// such answer per connection holding nothing and per handler running at the
// moment it filled: like their request bodies, the stream and connection caps
// bound those.
//
// Threads: a budget may be shared by connections on any threads; a lease is
// moved and dropped by its one owner, while a budget on another thread may
// end its holders and uncount its room. No lock is held while an answer is
// ended, and none is taken inside another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/take_progress.h"
#include "http/http_message.h"

namespace morva::server {

// An answer this small always goes out and counts against no budget. Its
// bytes are fewer than the header list each stream may already hold (64 KiB),
// so the stream and connection caps bound it as they bound those; counting it
// would let a peer that never reads spend the budget on health checks, and
// refusing it would refuse health and every small status answer.
inline constexpr std::size_t kSmallAnswerBytes = 16 * 1024;

// Who holds an admitted answer: how far its client keeps up with it, and how
// to end it when it must give way. `end` may be called from any thread, at
// most once, and must only ask the answer's own thread to end it (post); the
// answer then ends as a cut does (no last chunk on HTTP/1.1, RST_STREAM on
// HTTP/2). A holder without progress counts as taking.
struct AnswerHolder {
  std::shared_ptr<const TakeProgress> progress;
  std::function<void()> end;
};

class HeldRoom;  // what one admitted answer holds, and who holds it (answer_budget.cpp)

class AnswerBudget {
 public:
  using Clock = TakeProgress::Clock;

  // `clock` reads the time holders are judged at: for tests, which set their
  // holders' marks against a time of their own; by default the steady clock.
  explicit AnswerBudget(std::size_t limit, std::function<Clock::time_point()> clock = {})
      : limit_(limit), clock_(std::move(clock)) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Takes `bytes` when they fit beside what is held, or when nothing is.
  bool try_take(std::size_t bytes);
  // Takes `bytes` as try_take does, first ending, if they do not fit, the
  // holders not taking, those that took least first, until they do (never one
  // whose progress is `asker`'s): false, with nothing taken, when even ending
  // every holder not taking would leave too little room, and then no one is
  // ended for it.
  bool take_making_room(std::size_t bytes, const TakeProgress* asker = nullptr);
  // The soonest take_making_room could find room for `bytes`, should the
  // holders it would end take nothing more from now on: a holder that just
  // began counts as taking for kTakingGrace, whether it reads or not. Now
  // when it could now; nullopt when not even then (the room is held by
  // holders that cannot be judged, or is too little whoever gives way).
  std::optional<Clock::time_point> room_by(std::size_t bytes, const TakeProgress* asker = nullptr) const;
  // Whether answers whose clients have shown that they take them (followed
  // kTakingGrace or longer, and taking now) hold so much that `bytes` do not
  // fit beside theirs alone: the room is kept by answers being read.
  bool kept_by_readers(std::size_t bytes) const;
  // Takes `bytes` whatever is held: for the answer of an applied change.
  void take(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  // Past its limit (answers of changes taken whatever was held), ends the
  // holders not taking, those that took least first, until it is within it;
  // no one when even all of them would leave it past it.
  void give_way_to_limit();
  // Holds its limit or more: no change is let through now.
  bool full() const { return held() >= limit_; }
  void give_back(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

  // How long a finding that no room could be made for some bytes stands for
  // askers of as many, while nothing is given back and no holder leaves: thousands of requests
  // that come at once (500 HTTP/2 connections of 100 streams) would each
  // look at every holder again, with the same answer, and keep every worker
  // thread from a fresh post for seconds. A holder that stops taking
  // meanwhile is looked at by the first asker after it.
  static constexpr std::chrono::milliseconds kRefusalStandsFor{100};
  // Whether `bytes` would fit beside `held` (always beside nothing).
  bool fits(std::size_t bytes, std::size_t held) const;
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

 private:
  friend class HeldRoom;
  friend struct RoomMaking;  // answer_budget.cpp

  // The rooms held in this budget, looked at when it must make room.
  void enlist(const std::shared_ptr<HeldRoom>& room);
  void forget(const HeldRoom* room);
  std::vector<std::shared_ptr<HeldRoom>> rooms() const;

  // The last finding that no room could be made, and what it found.
  struct Refusal {
    Clock::time_point at;
    std::size_t bytes = 0;
    std::uint64_t room_changed = 0;  // room_changes_ then
    std::optional<bool> kept_by_readers;
  };
  // Whether a finding for `bytes` or fewer still stands at `now`.
  bool refused_lately(std::size_t bytes, Clock::time_point now) const;
  // `room_changes`: as read before the look that found it.
  void remember_refusal(std::size_t bytes, Clock::time_point now, std::uint64_t room_changes);

  const std::size_t limit_;
  const std::function<Clock::time_point()> clock_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> room_changes_{0};  // room given back, or a holder gone
  mutable std::mutex refusal_mutex_;           // guards refusal_ alone
  mutable std::optional<Refusal> refusal_;
  mutable std::mutex rooms_mutex_;  // guards rooms_ alone
  std::unordered_map<const HeldRoom*, std::weak_ptr<HeldRoom>> rooms_;
};

// The bytes one admitted answer holds in its budgets; given back when the
// answer has been written (or dropped), or in part as it goes out. A budget
// that must make room may end its holders and uncount what it holds at once,
// from any thread: what it holds is then nothing.
class AnswerLease {
 public:
  AnswerLease() = default;
  // Takes over `bytes` already taken in each budget given, held by `holder`
  // (an answer that holds nothing of its own: none).
  AnswerLease(std::shared_ptr<AnswerBudget> connection, std::shared_ptr<AnswerBudget> server, std::size_t bytes,
              AnswerHolder holder = {});
  AnswerLease(AnswerLease&& other) noexcept = default;
  AnswerLease& operator=(AnswerLease&& other) noexcept;
  AnswerLease(const AnswerLease&) = delete;
  AnswerLease& operator=(const AnswerLease&) = delete;
  ~AnswerLease() { release(); }

  // What the answer still holds: the rest is given back.
  void shrink_to(std::size_t bytes);
  void release() { shrink_to(0); }
  std::size_t bytes() const;

  // Whether a budget made room by ending its holders.
  bool gave_way() const;

 private:
  std::shared_ptr<HeldRoom> room_;  // null when it holds nothing
};

// Admits an answer of `bytes` held by `holder`: a small one always (an empty
// lease), a larger one when each of the connection's budget (if any) and the
// server's holds nothing or has room for it beside what it holds, or can be
// given that room by ending holders that take nothing (never `holder`);
// nullopt when answers that are being taken hold the room it needs, with
// nothing taken and no one ended.
std::optional<AnswerLease> admit_answer(std::size_t bytes, const std::shared_ptr<AnswerBudget>& connection,
                                        const std::shared_ptr<AnswerBudget>& server, AnswerHolder holder = {});

// Whether a request of `method` may change state; every method but GET, HEAD
// and OPTIONS counts as one.
bool changes_state(HttpMethod method);

// Whose answers not yet read hold the room a refused request needs: for a
// read, other clients' may be answers those clients are reading.
enum class RoomHeldBy { ThisConnection, OtherClients, OtherClientsReading };

// The budgets one request is judged against: its connection's (null for a
// connection without one) and the server's.
struct AnswerBudgets {
  std::shared_ptr<AnswerBudget> connection;
  std::shared_ptr<AnswerBudget> server;

  // Before the handler: false when a change must be refused (its connection
  // holds unread answers and a budget is full).
  bool admit_request(HttpMethod method) const;
  // After the handler: the lease of an answer of `bytes` to a request of
  // `method`, held by `holder`; always one for a change, nullopt for a read
  // that does not fit (admit_answer).
  std::optional<AnswerLease> admit(HttpMethod method, std::size_t bytes, AnswerHolder holder = {}) const;

  // Whose answers not yet read hold the room a refused request needs: the
  // connection's own when its budget is what refuses, else other clients',
  // being read when readers alone leave too little (kept_by_readers).
  RoomHeldBy whose_room_refused_request() const;
  RoomHeldBy whose_room_refused_answer(std::size_t bytes) const;
};

// The answer to a change refused before its handler ran (its connection holds
// unread answers and a budget is full): nothing was applied.
HttpResponse over_budget_response(RoomHeldBy held_by);

// What a client gets in place of `refused`, an answer that was not admitted
// because answers not yet read hold the room it needs (other clients', unless
// `held_by` says the connection's own; named as being read when they are): it
// can ask again once they are read.
// The cross-origin fields stay, so a page that may read the answer may read
// why it failed.
HttpResponse over_budget_response(const HttpResponse& refused, RoomHeldBy held_by = RoomHeldBy::OtherClients);

}  // namespace morva::server
