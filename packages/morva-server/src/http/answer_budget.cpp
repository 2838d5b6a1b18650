#include "http/answer_budget.h"

#include <algorithm>
#include <utility>

namespace morva::server {

// What one admitted answer holds in its budgets, and who holds it. Shared by
// its lease and, for a look, the budgets that list it: a budget
// that makes room claims its bytes (uncounting them in both budgets at once)
// and ends its holders, from any thread, while the lease still lives; what
// the lease gives back later is then nothing.
class HeldRoom : public std::enable_shared_from_this<HeldRoom> {
 public:
  using Clock = TakeProgress::Clock;

  HeldRoom(std::shared_ptr<AnswerBudget> connection, std::shared_ptr<AnswerBudget> server, std::size_t bytes)
      : connection_(std::move(connection)), server_(std::move(server)), bytes_(bytes) {}

  void enlist() {
    if (connection_) connection_->enlist(shared_from_this());
    if (server_) server_->enlist(shared_from_this());
  }

  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

  void shrink_to(std::size_t bytes) {
    std::size_t held = bytes_.load(std::memory_order_relaxed);
    do {
      if (bytes >= held) return;
    } while (!bytes_.compare_exchange_weak(held, bytes, std::memory_order_relaxed));
    give_back(held - bytes);
    if (bytes == 0) forget();
  }

  // Before the room is enlisted: its answer's holder.
  void set_holder(AnswerHolder holder) {
    std::lock_guard lock(mutex_);
    holder_ = std::move(holder);
  }

  // When the holder does not take at `now`, and is not `asker`: its place
  // in the order of giving way. nullopt when the room may not give way: it
  // has no holder, or its holder takes, cannot be judged or ended.
  std::optional<GiveWayOrder> idle_order(Clock::time_point now, const TakeProgress* asker) const {
    std::lock_guard lock(mutex_);
    return idle_order_locked(now, asker);
  }

  // Gives way if it still may at `now`: claims its bytes, gives them back to
  // its budgets and leaves their lists; returns the end of its holder, to be
  // called with no lock held. Nothing when it may not, or when its lease gave
  // everything back meanwhile (the answer is done: nothing to end).
  std::function<void()> give_way(Clock::time_point now, const TakeProgress* asker) {
    std::function<void()> end;
    std::size_t claimed = 0;
    {
      std::lock_guard lock(mutex_);
      if (gave_way_ || !idle_order_locked(now, asker)) return end;
      claimed = bytes_.exchange(0, std::memory_order_relaxed);
      if (claimed == 0) return end;
      gave_way_ = true;
      end = std::move(holder_.end);
      holder_ = {};
    }
    give_back(claimed);
    forget();
    return end;
  }

  bool gave_way() const {
    std::lock_guard lock(mutex_);
    return gave_way_;
  }

  // Whether the holder has shown at `now` that its client takes the answer:
  // followed a grace or longer, and taking.
  bool read_at(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const TakeProgress* progress = holder_.progress.get();
    return progress && now - progress->started() >= kTakingGrace && progress->taking(now);
  }

 private:
  std::optional<GiveWayOrder> idle_order_locked(Clock::time_point now, const TakeProgress* asker) const {
    const TakeProgress* progress = holder_.progress.get();
    if (gave_way_ || !progress || !holder_.end || progress == asker || progress->taking(now)) return std::nullopt;
    return progress->give_way_order(now);
  }

  void give_back(std::size_t bytes) {
    if (connection_) connection_->give_back(bytes);
    if (server_) server_->give_back(bytes);
  }
  void forget() {
    if (connection_) connection_->forget(this);
    if (server_) server_->forget(this);
  }

  const std::shared_ptr<AnswerBudget> connection_;  // null for a connection without its own budget
  const std::shared_ptr<AnswerBudget> server_;
  std::atomic<std::size_t> bytes_;
  mutable std::mutex mutex_;  // guards what follows
  AnswerHolder holder_;  // none for an answer that holds nothing of its own
  bool gave_way_ = false;
};

// How a budget makes room: first a look at every room it lists for those that
// may give way, then, once the room they would free is known to be enough,
// the ending of them. Each step takes one lock at a time.
struct RoomMaking {
  using Rooms = std::vector<std::shared_ptr<HeldRoom>>;

  struct Plan {
    Rooms rooms;
    // When the last of them came to count as taking nothing.
    HeldRoom::Clock::time_point endable_since = HeldRoom::Clock::time_point::min();
  };

  // The rooms to end at `at`, those whose holders took least first
  // (GiveWayOrder), so that `bytes` fit in `budget`: none when they fit now;
  // nullopt when even all that may give way would leave too little.
  static std::optional<Plan> plan(const AnswerBudget& budget, std::size_t bytes, const TakeProgress* asker,
                                  HeldRoom::Clock::time_point at) {
    const std::size_t held = budget.held();
    if (budget.fits(bytes, held)) return Plan{};
    struct Candidate {
      GiveWayOrder order;
      std::size_t bytes;
      std::shared_ptr<HeldRoom> room;
    };
    std::vector<Candidate> candidates;
    for (std::shared_ptr<HeldRoom>& room : budget.rooms()) {
      const std::optional<GiveWayOrder> order = room->idle_order(at, asker);
      const std::size_t bytes_held = room->bytes();
      if (order && bytes_held > 0) candidates.push_back({*order, bytes_held, std::move(room)});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
    Plan chosen;
    std::size_t freed = 0;
    for (Candidate& candidate : candidates) {
      freed += candidate.bytes;
      chosen.rooms.push_back(std::move(candidate.room));
      chosen.endable_since = std::max(chosen.endable_since, candidate.order.kept_up_to + kTakingGrace);
      if (budget.fits(bytes, held - std::min(held, freed))) return chosen;
    }
    return std::nullopt;
  }

  // Ends `rooms` that still may give way at `budget`'s time; returns how many.
  static std::size_t end(const AnswerBudget& budget, const Rooms& rooms, const TakeProgress* asker) {
    const HeldRoom::Clock::time_point now = budget.now();
    std::size_t ended = 0;
    for (const std::shared_ptr<HeldRoom>& room : rooms) {
      std::function<void()> end = room->give_way(now, asker);
      if (!end) continue;
      ++ended;
      end();
    }
    return ended;
  }

  static bool take_all(std::size_t bytes, AnswerBudget* connection, AnswerBudget* server) {
    if (connection && !connection->try_take(bytes)) return false;
    if (server && !server->try_take(bytes)) {
      if (connection) connection->give_back(bytes);
      return false;
    }
    return true;
  }

  // Takes `bytes` in each budget given, ending what must give way first;
  // false with nothing taken when they cannot be made to fit.
  static bool take_making_room(std::size_t bytes, AnswerBudget* connection, AnswerBudget* server,
                               const TakeProgress* asker) {
    // Others take and give back meanwhile: the room a round made may be taken
    // before this one takes it, and then it looks again, a few times at most.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
      if (take_all(bytes, connection, server)) return true;
      // Both budgets planned before either ends anyone: no holder is ended
      // for room the other budget would refuse all the same.
      std::optional<Plan> in_connection = connection ? plan(*connection, bytes, asker, connection->now()) : Plan{};
      if (!in_connection) return false;
      std::optional<Plan> in_server;
      if (!server) {
        in_server = Plan{};
      } else if (!server->refused_lately(bytes, server->now())) {
        const std::uint64_t room_changes = server->room_changes_.load(std::memory_order_relaxed);
        in_server = plan(*server, bytes, asker, server->now());
        if (!in_server) server->remember_refusal(bytes, server->now(), room_changes);
      }
      if (!in_server) return false;
      if (connection) end(*connection, in_connection->rooms, asker);
      if (server) end(*server, in_server->rooms, asker);
    }
    return false;
  }
};

bool AnswerBudget::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // An empty budget takes an answer of any size: nothing else holds the
    // room it needs, and refusing it would refuse it at every retry.
    if (!fits(bytes, held)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool AnswerBudget::fits(std::size_t bytes, std::size_t held) const {
  return held == 0 || (bytes <= limit_ && held <= limit_ - bytes);
}

bool AnswerBudget::take_making_room(std::size_t bytes, const TakeProgress* asker) {
  return RoomMaking::take_making_room(bytes, nullptr, this, asker);
}

void AnswerBudget::give_way_to_limit() {
  // Room for no bytes at all is made exactly when what is held is brought
  // within the limit.
  RoomMaking::take_making_room(0, nullptr, this, nullptr);
}

std::optional<AnswerBudget::Clock::time_point> AnswerBudget::room_by(std::size_t bytes,
                                                                     const TakeProgress* asker) const {
  const Clock::time_point at = now();
  // Holders that take nothing from now on all count as taking nothing by
  // then; whoever takes meanwhile is judged again when the room is made.
  std::optional<RoomMaking::Plan> later = RoomMaking::plan(*this, bytes, asker, at + kTakingGrace);
  if (!later) return std::nullopt;
  return std::max(at, later->endable_since);
}

bool AnswerBudget::kept_by_readers(std::size_t bytes) const {
  const Clock::time_point at = now();
  {
    // Told as the refusal it explains was found, while that stands.
    std::lock_guard lock(refusal_mutex_);
    if (refusal_ && refusal_->bytes == bytes && refusal_->kept_by_readers &&
        refusal_->room_changed == room_changes_.load(std::memory_order_relaxed) && at - refusal_->at < kRefusalStandsFor) {
      return *refusal_->kept_by_readers;
    }
  }
  std::size_t read = 0;
  for (const std::shared_ptr<HeldRoom>& room : rooms()) {
    if (room->read_at(at)) read += room->bytes();
  }
  const bool kept = !fits(bytes, read);
  std::lock_guard lock(refusal_mutex_);
  if (refusal_ && refusal_->bytes == bytes) refusal_->kept_by_readers = kept;
  return kept;
}

bool AnswerBudget::refused_lately(std::size_t bytes, Clock::time_point now) const {
  std::lock_guard lock(refusal_mutex_);
  return refusal_ && bytes >= refusal_->bytes && refusal_->room_changed == room_changes_.load(std::memory_order_relaxed) &&
         now - refusal_->at < kRefusalStandsFor;
}

void AnswerBudget::remember_refusal(std::size_t bytes, Clock::time_point now, std::uint64_t room_changes) {
  std::lock_guard lock(refusal_mutex_);
  refusal_ = Refusal{now, bytes, room_changes, std::nullopt};
}

void AnswerBudget::give_back(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  room_changes_.fetch_add(1, std::memory_order_relaxed);
}

void AnswerBudget::enlist(const std::shared_ptr<HeldRoom>& room) {
  std::lock_guard lock(rooms_mutex_);
  rooms_.emplace(room.get(), room);
}

void AnswerBudget::forget(const HeldRoom* room) {
  std::lock_guard lock(rooms_mutex_);
  rooms_.erase(room);
}

std::vector<std::shared_ptr<HeldRoom>> AnswerBudget::rooms() const {
  std::vector<std::shared_ptr<HeldRoom>> out;
  std::lock_guard lock(rooms_mutex_);
  out.reserve(rooms_.size());
  for (const auto& [key, room] : rooms_) {
    if (auto held = room.lock()) out.push_back(std::move(held));
  }
  return out;
}

AnswerLease::AnswerLease(std::shared_ptr<AnswerBudget> connection, std::shared_ptr<AnswerBudget> server,
                         std::size_t bytes, AnswerHolder holder) {
  if (bytes == 0) return;
  room_ = std::make_shared<HeldRoom>(std::move(connection), std::move(server), bytes);
  room_->set_holder(std::move(holder));
  room_->enlist();
}

AnswerLease& AnswerLease::operator=(AnswerLease&& other) noexcept {
  if (this != &other) {
    release();
    room_ = std::move(other.room_);
  }
  return *this;
}

void AnswerLease::shrink_to(std::size_t bytes) {
  if (room_) room_->shrink_to(bytes);
}

std::size_t AnswerLease::bytes() const { return room_ ? room_->bytes() : 0; }

bool AnswerLease::gave_way() const { return room_ && room_->gave_way(); }

std::optional<AnswerLease> admit_answer(std::size_t bytes, const std::shared_ptr<AnswerBudget>& connection,
                                        const std::shared_ptr<AnswerBudget>& server, AnswerHolder holder) {
  if (bytes <= kSmallAnswerBytes) return AnswerLease{};
  if (!RoomMaking::take_making_room(bytes, connection.get(), server.get(), holder.progress.get())) {
    return std::nullopt;
  }
  return AnswerLease(connection, server, bytes, std::move(holder));
}

bool changes_state(HttpMethod method) {
  return method != HttpMethod::Get && method != HttpMethod::Head && method != HttpMethod::Options;
}

bool AnswerBudgets::admit_request(HttpMethod method) const {
  if (!changes_state(method)) return true;
  // Only the client that leaves answers unread is held back: a hook posting
  // its event on a connection of its own is served whatever others hold.
  if (!connection || connection->held() == 0) return true;
  return !connection->full() && !(server && server->full());
}

std::optional<AnswerLease> AnswerBudgets::admit(HttpMethod method, std::size_t bytes, AnswerHolder holder) const {
  if (!changes_state(method)) return admit_answer(bytes, connection, server, std::move(holder));
  if (bytes <= kSmallAnswerBytes) return AnswerLease{};
  if (connection) connection->take(bytes);
  if (server) server->take(bytes);
  return AnswerLease(connection, server, bytes, std::move(holder));
}

RoomHeldBy AnswerBudgets::whose_room_refused_request() const {
  return connection && connection->full() ? RoomHeldBy::ThisConnection : RoomHeldBy::OtherClients;
}

RoomHeldBy AnswerBudgets::whose_room_refused_answer(std::size_t bytes) const {
  // Refused by the connection's own budget, or by the server's while it
  // holds nothing beside this connection's answers.
  const bool own = connection && (!connection->fits(bytes, connection->held()) ||
                                  (server && server->held() <= connection->held()));
  if (own) return RoomHeldBy::ThisConnection;
  return server && server->kept_by_readers(bytes) ? RoomHeldBy::OtherClientsReading : RoomHeldBy::OtherClients;
}

HttpResponse over_budget_response(RoomHeldBy held_by) {
  return error_response(503, held_by == RoomHeldBy::ThisConnection
                                 ? "this connection's answers not yet read fill its answer memory; read them, then "
                                   "retry"
                                 : "this connection's answers not yet read hold memory while other clients' fill the "
                                   "server's answer memory; read them, then retry");
}

namespace {

const char* refused_answer_text(RoomHeldBy held_by) {
  switch (held_by) {
    case RoomHeldBy::ThisConnection:
      return "this connection's other answers not yet read hold the memory this answer needs; retry when they are "
             "read";
    case RoomHeldBy::OtherClientsReading:
      return "answers other clients are still reading hold the memory this answer needs; retry when they are read";
    case RoomHeldBy::OtherClients:
      break;
  }
  return "other clients' answers not yet read hold the memory this answer needs; retry when they are read";
}

}  // namespace

HttpResponse over_budget_response(const HttpResponse& refused, RoomHeldBy held_by) {
  HttpResponse response = error_response(503, refused_answer_text(held_by));
  for (const auto& [name, value] : refused.headers) {
    if (equals_ignoring_case(name, "vary") || lower_ascii(name).starts_with("access-control-")) {
      response.headers.add(name, value);
    }
  }
  return response;
}

}  // namespace morva::server
