// A broadcast channel: every receiver gets its own copy of every value sent
// after it subscribed, at its own pace. A value is held only while some
// receiver has yet to take it: the last receiver to take it (or to leave)
// releases it at once, so receivers that keep up cost nothing. The channel
// holds at most `capacity` values, and when made with a cost, only the newest
// of them that fit in its byte bound together (the newest is always held,
// alone when it costs more). A receiver that falls further behind is told how
// many it lost and goes on with the oldest value still held. A send never
// waits. Once the last sender is gone, receivers get what is still held for
// them, then Closed.
//
// Channels made with one BroadcastAccount also share a bound, and so do the
// writers that took a value and wait for their client to take it in turn (a
// stall, see BroadcastAccount::stall). The rule of the bound: the party that
// has taken nothing for longest pays first. Past it, a value sent longest ago,
// by any channel, is dropped (the receivers that have yet to take it lose
// it), or the stalled writer whose client is first to give way (of those not
// taking, the one that took least lately: TakeProgress::give_way_order) is told to
// end its stream, whichever has waited on its client longer. A receiver that
// keeps up takes each value as it comes and writes it at once: it holds
// nothing old, so it is the last to lose, and a writer whose client keeps
// taking is never ended while others take nothing.
//
// Senders and receivers are thread-safe handles; all their operations are
// const so they work through shared (read-locked) access to their owner.
// Asynchronous receiving lives in channels/async.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channels/waker.h"
#include "base/take_progress.h"

namespace morva::server {

// What a value held by a channel costs against its byte bound: the memory
// it owns, as estimated by the channel's maker. Called by the sender before
// it takes the channel's mutex.
template <class T>
using BroadcastCost = std::uint64_t (*)(const T&);

namespace detail {
// What an account asks of a channel: to let go of its oldest value.
class AccountedChannel {
 public:
  virtual ~AccountedChannel() = default;
  // Drops the oldest held value if it is still the one `stamp` names; a
  // value released meanwhile is not replaced by a newer one.
  virtual void drop_oldest_if(std::uint64_t stamp) = 0;
};
template <class T>
struct BroadcastState;

// The memory a value owns when its copies share it (a shared_ptr's target),
// so that the channel and every writer holding it count it once; null for
// values each copy owns alone.
template <class T>
const void* shared_key(const T& value) {
  if constexpr (requires { { value.get() } -> std::convertible_to<const void*>; }) {
    return static_cast<const void*>(value.get());
  } else {
    return nullptr;
  }
}
}  // namespace detail

template <class T>
class BroadcastSender;

// Every value held by the channels made with it, and every stalled writer's
// hold, and their one bound together. Memory that several of them share (one
// event's text, held by its channel and by every writer sending it) counts
// once, from its first holder to its last. Thread-safe. Lock order: a
// channel's mutex, then the account's; the account never takes a channel's
// mutex under its own, and calls a stall's `end` with no lock.
//
// Who gives way, past the budget: of the value sent longest ago and the
// stalled writer first in the order of giving way (the one that took least
// lately, then in all, then the one that kept up least far), the one that has waited on a client
// longer. The two compare soundly: a value sent at t is held because some
// receiver has not taken it since t, so that receiver's client is behind
// since t at least, as a stall's client is behind since its progress mark.
// A writer whose client takes (behind by less than kTakingGrace) and has
// been followed for kTakingGrace at least is spared, even when that leaves
// the account short: ending it would make a reader that keeps up pay for
// readers that do not, and the memory it holds goes as soon as its client
// takes it. A newer one has not shown yet that it takes (its buffers fill at
// once, whether it reads or not) and is judged by its order alone, as is a
// stall without a progress (which took nothing, behind since it stalled).
// Marks are compared in grains of kMarkGrain: within one, whatever entered
// the account first goes first. Each choice costs a few steps of an ordered
// set: what a client took and its mark only move on, so a set ordered by
// what was last read is put right lazily, one stale record at a time; the
// spared takers that took less than a writer that gives way are stepped
// over.
class BroadcastAccount {
  struct StallRecord;

 public:
  using Clock = TakeProgress::Clock;

  explicit BroadcastAccount(std::uint64_t budget) : budget_(budget) {}
  BroadcastAccount(const BroadcastAccount&) = delete;
  BroadcastAccount& operator=(const BroadcastAccount&) = delete;

  std::uint64_t budget() const { return budget_.load(std::memory_order_relaxed); }
  // A smaller or larger bound from now on (a test server's, or a setting at
  // start); the next send or stall sheds down to it.
  void set_budget(std::uint64_t budget) { budget_.store(budget, std::memory_order_relaxed); }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Writers stalled now (for diagnostics and tests).
  std::size_t stalls() const {
    std::lock_guard lock(mutex_);
    return stall_count_;
  }
  // Marks closer than this tell no two clients apart: a byte moves a mark
  // by 15 us, and readers that came together differ by microseconds. Within
  // one grain, values and stalls go in the order they entered the account,
  // as by age.
  static constexpr std::chrono::milliseconds kMarkGrain{100};
  // Takers stepped over at most, per choice, before the account is left
  // short as when every writer takes: a shed while only takers hold the
  // account (each of their stalls calls one) would otherwise read every
  // client's socket. A client that takes nothing keeps what it took while
  // takers take more, so it comes before them soon enough.
  static constexpr std::size_t kSparedLooks = 64;

  // One piece of memory a stalled writer holds: `key` names memory shared
  // with others (null: owned by this writer alone), `bytes` what it costs.
  // The writer keeps that memory alive as long as its Stall lives: a key
  // freed and reused meanwhile would count another value as this one.
  struct Piece {
    const void* key = nullptr;
    std::uint64_t bytes = 0;
  };

  // A writer's hold on what it took and could not hand on at once; counted
  // from `stall` until it is destroyed (the write is done or failed), or
  // until the account tells the writer to end.
  class Stall {
   public:
    Stall() = default;
    Stall(Stall&& other) noexcept = default;
    Stall& operator=(Stall&& other) noexcept {
      if (this != &other) {
        leave();
        account_ = std::move(other.account_);
        record_ = std::move(other.record_);
      }
      return *this;
    }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    ~Stall() { leave(); }

    explicit operator bool() const { return record_ != nullptr; }

    // From now on it holds `pieces` in place of what it held: a writer that
    // stalls once per frame registers once per answer, and says at each
    // stall what it holds then. One that holds nothing leaves the order
    // until it holds again. Nothing once the account ended it.
    void hold(std::span<const Piece> pieces) {
      if (record_) account_->rehold(*record_, pieces);
    }

   private:
    friend class BroadcastAccount;
    Stall(std::shared_ptr<BroadcastAccount> account, std::shared_ptr<StallRecord> record)
        : account_(std::move(account)), record_(std::move(record)) {}
    void leave() {
      if (record_) account_->unstall(*record_);
      record_.reset();
      account_.reset();
    }
    std::shared_ptr<BroadcastAccount> account_;
    std::shared_ptr<StallRecord> record_;
  };

  // A writer waits for its client to take `pieces`: they count from now.
  // `progress` is how far that client keeps up (the transport moves it as
  // the client takes bytes); without one the stall counts as behind since
  // now. When the account is short and this writer's client is the first
  // to give way, `end` is called once, from whichever thread sheds, with
  // no lock held: it must only ask the writer's own thread to end the stream
  // (post), and the pieces stop counting then. May shed at once, this stall
  // too unless it is the only thing held.
  static Stall stall(const std::shared_ptr<BroadcastAccount>& account, std::span<const Piece> pieces,
                     std::function<void()> end, std::shared_ptr<const TakeProgress> progress = nullptr) {
    auto record = std::make_shared<StallRecord>();
    record->pieces.assign(pieces.begin(), pieces.end());
    record->end = std::move(end);
    record->progress = std::move(progress);
    {
      std::lock_guard lock(account->mutex_);
      for (const Piece& piece : record->pieces) account->acquire(piece);
      account->enter(*record, Clock::now());
    }
    account->shed();
    return Stall(account, std::move(record));
  }

  // A stall that holds nothing yet (Stall::hold), whose client is
  // `progress` and whose writer `end` ends, as `stall` says.
  static Stall idle_stall(const std::shared_ptr<BroadcastAccount>& account, std::function<void()> end,
                          std::shared_ptr<const TakeProgress> progress = nullptr) {
    auto record = std::make_shared<StallRecord>();
    record->end = std::move(end);
    record->progress = std::move(progress);
    record->counted = false;
    return Stall(account, std::move(record));
  }

  // Past the budget, has whoever has waited on its client longest give way
  // (a value dropped, a stalled writer ended), then the next, until the
  // account is back within it, holds a single entry, or holds beyond it only
  // what writers whose clients take hold. Sends, stalls and their ends call
  // it; within the budget it takes no lock. Called with no channel mutex held.
  void shed() {
    // Within the budget, as nearly every send finds it, no lock is taken.
    if (held() <= budget()) return;
    for (;;) {
      std::shared_ptr<detail::AccountedChannel> owner;
      std::uint64_t stamp = 0;
      std::function<void()> end;
      {
        std::lock_guard lock(mutex_);
        if (held_.load(std::memory_order_relaxed) <= budget() || values_.size() + stall_count_ <= 1) return;
        const Clock::time_point now = Clock::now();
        settle(now);
        sort_again(now);
        // The oldest value whose channel still lives (a channel being
        // destroyed releases its values itself).
        const Value* value = nullptr;
        for (auto it = values_.begin(); it != values_.end() && !owner; ++it) {
          owner = it->channel.lock();
          if (owner) value = &*it;
        }
        StallRecord* stalled = first_of(first_giving_way(judged_, now, false), first_giving_way(settled_, now, true));
        if (stalled && (!value || std::pair(stalled->grain, stalled->stamp) <
                                      std::pair(grain_of(value->sent), value->stamp))) {
          // Uncounted at once: what it holds goes as soon as its writer
          // hears, and counting it meanwhile would end more streams.
          end = std::move(stalled->end);
          stalled->ended = true;
          uncount(*stalled);
        } else if (value) {
          stamp = value->stamp;
        } else {
          return;
        }
      }
      if (end) {
        owner.reset();  // the channel found first, let go with no lock held
        end();
      } else {
        owner->drop_oldest_if(stamp);
      }
    }
  }

 private:
  template <class T>
  friend struct detail::BroadcastState;
  template <class T>
  friend class BroadcastSender;

  // A channel's value: its memory, the channel, and when it was sent.
  struct Value {
    std::uint64_t stamp;
    Clock::time_point sent;
    const void* key;
    std::uint64_t bytes;
    std::weak_ptr<detail::AccountedChannel> channel;
  };
  using Ticket = std::list<Value>::iterator;
  // Orders stalls by what their clients took (lately, then in all, in
  // shares), the grain of their marks last read, then by their entry.
  struct ByMark {
    bool operator()(const StallRecord* a, const StallRecord* b) const {
      return std::tie(a->took, a->grain, a->stamp) < std::tie(b->took, b->grain, b->stamp);
    }
  };
  // Orders newcomers by when their clients began to be followed.
  struct ByStart {
    bool operator()(const StallRecord* a, const StallRecord* b) const {
      return std::tie(a->started, a->stamp) < std::tie(b->started, b->stamp);
    }
  };
  struct StallRecord {
    std::vector<Piece> pieces;
    std::function<void()> end;
    std::shared_ptr<const TakeProgress> progress;  // null: behind since it stalled
    std::uint64_t stamp = 0;
    // The mark last read, never ahead of the progress's own, its grain and
    // the shares its client had taken then (GiveWayOrder::took); the two
    // change only while the record is out of its set.
    Clock::time_point mark;
    std::int64_t grain = 0;
    std::pair<std::uint64_t, std::uint64_t> took;
    Clock::time_point started;
    bool settled = false;  // in settled_, else in judged_ (and young_ with a progress)
    bool counted = true;   // in the order, its pieces counted
    bool ended = false;    // ended by the account, or left for good
    // Its nodes of the ordered sets while it is out of them, so that a
    // stall held again costs no allocation.
    std::set<StallRecord*, ByMark>::node_type order_node;
    std::set<StallRecord*, ByStart>::node_type young_node;
  };
  using StallSet = std::set<StallRecord*, ByMark>;
  // Holders of one piece of shared memory, and what it costs.
  struct Use {
    std::uint64_t bytes = 0;
    std::size_t holders = 0;
  };

  // Under mutex_.
  void acquire(const Piece& piece) {
    if (piece.key == nullptr) {
      held_.fetch_add(piece.bytes, std::memory_order_relaxed);
      return;
    }
    Use& use = uses_[piece.key];
    if (use.holders++ == 0) {
      use.bytes = piece.bytes;
      held_.fetch_add(piece.bytes, std::memory_order_relaxed);
    }
  }
  void let_go(const Piece& piece) {
    if (piece.key == nullptr) {
      held_.fetch_sub(piece.bytes, std::memory_order_relaxed);
      return;
    }
    auto found = uses_.find(piece.key);
    if (found == uses_.end()) return;
    if (--found->second.holders == 0) {
      held_.fetch_sub(found->second.bytes, std::memory_order_relaxed);
      uses_.erase(found);
    }
  }
  // Under mutex_: the stall joins the order of the bound.
  void enter(StallRecord& record, Clock::time_point now) {
    record.stamp = next_stamp_++;
    const GiveWayOrder took = record.progress ? record.progress->give_way_order(now) : GiveWayOrder{0, 0, now};
    record.mark = std::min(took.kept_up_to, now);
    record.grain = grain_of(record.mark);
    record.took = took.took();
    record.started = record.progress ? record.progress->started() : now;
    record.settled = record.progress && now - record.started >= kTakingGrace;
    StallSet& order = record.settled ? settled_ : judged_;
    if (record.order_node) {
      record.order_node.value() = &record;
      order.insert(std::move(record.order_node));
    } else {
      order.insert(&record);
    }
    if (!record.settled && record.progress) {
      if (record.young_node) {
        record.young_node.value() = &record;
        young_.insert(std::move(record.young_node));
      } else {
        young_.insert(&record);
      }
    }
    record.counted = true;
    ++stall_count_;
  }
  // Under mutex_: the stall no longer counts.
  void uncount(StallRecord& record) {
    record.counted = false;
    for (const Piece& piece : record.pieces) let_go(piece);
    if (record.settled) {
      record.order_node = settled_.extract(&record);
    } else {
      record.order_node = judged_.extract(&record);
      if (record.progress) record.young_node = young_.extract(&record);
    }
    --stall_count_;
  }
  void unstall(StallRecord& record) {
    {
      std::lock_guard lock(mutex_);
      record.ended = true;
      if (!record.counted) return;
      uncount(record);
    }
    // A writer whose client took spared others only while it took: what
    // still holds the account past its budget is judged again.
    shed();
  }
  // A stall's pieces are `pieces` from now on (Stall::hold).
  void rehold(StallRecord& record, std::span<const Piece> pieces) {
    {
      std::lock_guard lock(mutex_);
      if (record.ended) return;
      if (record.counted) uncount(record);
      record.pieces.assign(pieces.begin(), pieces.end());
      if (pieces.empty()) return;
      for (const Piece& piece : record.pieces) acquire(piece);
      enter(record, Clock::now());
    }
    shed();
  }
  // Under mutex_: newcomers followed for kTakingGrace by now are judged as
  // takers or not from now on.
  void settle(Clock::time_point now) {
    while (!young_.empty() && now - (*young_.begin())->started >= kTakingGrace) {
      StallRecord* record = *young_.begin();
      young_.erase(young_.begin());
      auto node = judged_.extract(record);
      record->settled = true;
      settled_.insert(std::move(node));
    }
  }
  // Under mutex_: once a slice of the window of what clients took lately
  // has passed, what each took lately is read again and every stall put in
  // its place: within a slice it only grows, which the lazy order below
  // follows, but a slice that leaves the window takes its bytes away, and
  // a stall kept where its old bytes put it would go after clients that
  // took more lately (a burst taken once and stopped would keep its place
  // behind a newcomer that takes).
  void sort_again(Clock::time_point now) {
    const std::int64_t slice = TakeProgress::recent_slice(now);
    if (slice == sorted_in_slice_) return;
    sorted_in_slice_ = slice;
    for (StallSet* set : {&judged_, &settled_}) {
      StallSet again;
      while (!set->empty()) {
        auto node = set->extract(set->begin());
        StallRecord* record = node.value();
        if (record->progress) record->took = record->progress->give_way_order(now).took();
        again.insert(std::move(node));
      }
      set->swap(again);
    }
  }
  // Under mutex_: the first stall of `set` in the order of giving way whose
  // client does not take at `now` (or the first of all, unless
  // `spare_taking`), each looked at read again; null when there is none
  // among the first kSparedLooks takers. A record whose order moved on goes
  // to its place, where it is looked at again.
  static StallRecord* first_giving_way(StallSet& set, Clock::time_point now, bool spare_taking) {
    std::size_t spared = 0;
    const StallRecord* placed_again = nullptr;
    for (auto it = set.begin(); it != set.end() && spared < kSparedLooks;) {
      StallRecord* record = *it;
      if (!record->progress) return record;
      const GiveWayOrder order = record->progress->give_way_order(now);
      record->mark = std::max(record->mark, order.kept_up_to);
      const std::int64_t grain = grain_of(record->mark);
      if (record != placed_again && (grain != record->grain || order.took() > record->took)) {
        const auto next = std::next(it);
        auto node = set.extract(it);
        record->grain = grain;
        record->took = order.took();
        const auto placed = set.insert(std::move(node)).position;
        // A record moved on may still come before the next one (a mark a
        // grain later, behind one a few grains later): it is looked at
        // again in its place, once, or it would be passed over for a record
        // after it (the newest reader ended for the one stalled longest).
        if (next == set.end() || set.key_comp()(record, *next)) {
          placed_again = record;
          it = placed;
        } else {
          it = next;
        }
        continue;
      }
      if (!spare_taking || now - record->mark >= kTakingGrace) return record;
      ++spared;
      ++it;
    }
    return nullptr;
  }
  static std::int64_t grain_of(Clock::time_point at) { return at.time_since_epoch() / kMarkGrain; }
  static StallRecord* first_of(StallRecord* a, StallRecord* b) {
    if (!a || !b) return a ? a : b;
    return ByMark{}(a, b) ? a : b;
  }

  // Under the channel's mutex, so one channel's values enter in the order it
  // holds them and its oldest is always the first of them here.
  Ticket add(std::weak_ptr<detail::AccountedChannel> channel, const void* key, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    acquire({key, bytes});
    values_.push_back({next_stamp_++, Clock::now(), key, bytes, std::move(channel)});
    return std::prev(values_.end());
  }
  void release(Ticket ticket) {
    std::lock_guard lock(mutex_);
    let_go({ticket->key, ticket->bytes});
    values_.erase(ticket);
  }

  std::atomic<std::uint64_t> budget_;
  std::atomic<std::uint64_t> held_{0};
  mutable std::mutex mutex_;
  std::list<Value> values_;  // oldest first
  // Stalled writers judged by their marks alone (newcomers, and stalls
  // without a progress), and those followed long enough to be spared while
  // they take; newcomers with a progress also in young_, until they settle.
  StallSet judged_;
  StallSet settled_;
  std::set<StallRecord*, ByStart> young_;
  std::unordered_map<const void*, Use> uses_;
  std::uint64_t next_stamp_ = 0;
  std::size_t stall_count_ = 0;
  std::int64_t sorted_in_slice_ = 0;  // the slice the orders were last sorted in (sort_again)
};

namespace detail {
template <class T>
struct BroadcastState final : AccountedChannel, std::enable_shared_from_this<BroadcastState<T>> {
  BroadcastState(std::size_t cap, std::uint64_t max_bytes, BroadcastCost<T> cost,
                 std::shared_ptr<BroadcastAccount> account)
      : capacity(cap == 0 ? 1 : cap), max_bytes(max_bytes), cost(cost), account(std::move(account)) {}
  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;
  ~BroadcastState() override { release_all(); }

  struct Held {
    T value;
    std::uint64_t bytes;
    std::size_t waiting;  // receivers that have yet to take it
    std::uint64_t stamp;  // its entry in the account, when there is one
    BroadcastAccount::Ticket ticket;
  };

  std::mutex mutex;
  const std::size_t capacity;
  const std::uint64_t max_bytes;
  const BroadcastCost<T> cost;  // null: every value costs nothing
  const std::shared_ptr<BroadcastAccount> account;  // null: no shared bound
  // The values with sequence numbers first_seq .. Each one's `waiting` counts
  // the receivers whose next value is at or before it, so it never shrinks
  // from front to back: the front is always the first to be taken by all.
  std::deque<Held> held;
  std::uint64_t held_bytes = 0;
  std::uint64_t first_seq = 0;  // sequence number of held.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WakerList wakers;

  std::uint64_t end_seq() const { return first_seq + held.size(); }
  void push(T value, std::uint64_t bytes) {
    Held entry{std::move(value), bytes, receivers, 0, {}};
    if (account) {
      entry.ticket = account->add(this->weak_from_this(), detail::shared_key(entry.value), bytes);
      entry.stamp = entry.ticket->stamp;
    }
    held.push_back(std::move(entry));
    held_bytes += bytes;
  }
  void drop_oldest() {
    Held& front = held.front();
    held_bytes -= front.bytes;
    if (account) account->release(front.ticket);
    held.pop_front();
    ++first_seq;
  }
  // Releases the values every receiver has taken.
  void drop_taken() {
    while (!held.empty() && held.front().waiting == 0) drop_oldest();
  }
  void release_all() {
    while (!held.empty()) drop_oldest();
  }
  bool over_bounds() const {
    if (held.size() > capacity) return true;
    return held.size() > 1 && held_bytes > max_bytes;
  }
  void drop_oldest_if(std::uint64_t stamp) override {
    std::lock_guard lock(mutex);
    if (!held.empty() && held.front().stamp == stamp) drop_oldest();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// What one receive attempt found.
template <class T>
struct BroadcastRecv {
  enum class Kind { Value, Lagged, Empty, Closed };
  Kind kind = Kind::Empty;
  std::optional<T> value;   // set for Value
  std::uint64_t skipped = 0;  // set for Lagged: values this receiver lost

  bool is_value() const { return kind == Kind::Value; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_closed() const { return kind == Kind::Closed; }
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wakers.wake_all();
  }

  // Hands a copy of `value` to every current receiver and returns how many
  // there are; with none the value is dropped and 0 returned. Never waits.
  //
  // The receivers are woken after the mutex is released: a woken receiver
  // takes the same mutex at once, and with many receivers each would
  // otherwise wait for the sender to finish waking all the others.
  std::size_t send(T value) const {
    WakerList::Snapshot to_wake;
    std::size_t receivers = 0;
    const std::uint64_t bytes = state_->cost ? state_->cost(value) : 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return 0;
      state_->push(std::move(value), bytes);
      while (state_->over_bounds()) state_->drop_oldest();
      to_wake = state_->wakers.snapshot();
      receivers = state_->receivers;
    }
    if (state_->account) state_->account->shed();
    WakerList::wake(to_wake);
    return receivers;
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // What the held values cost together (0 for a channel made without a cost).
  std::uint64_t held_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->held_bytes;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_seq_ = state_->end_seq();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        waker_(std::move(other.waker_)),
        next_seq_(other.next_seq_) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.remove(waker_);
    --state_->receivers;
    // What this receiver had yet to take waits for it no longer; with no
    // receiver left that is everything held.
    const std::uint64_t from = std::max(next_seq_, state_->first_seq);
    for (std::uint64_t seq = from; seq < state_->end_seq(); ++seq) --state_->held[seq - state_->first_seq].waiting;
    state_->drop_taken();
  }

  // Never waits: the next value, a lag report, Empty or Closed.
  BroadcastRecv<T> try_recv() {
    BroadcastRecv<T> out;
    std::lock_guard lock(state_->mutex);
    if (next_seq_ < state_->first_seq) {
      out.kind = BroadcastRecv<T>::Kind::Lagged;
      out.skipped = state_->first_seq - next_seq_;
      next_seq_ = state_->first_seq;
    } else if (next_seq_ < state_->end_seq()) {
      out.kind = BroadcastRecv<T>::Kind::Value;
      auto& entry = state_->held[next_seq_ - state_->first_seq];
      // The last to take a value is given the held one itself: it is the
      // front (see `waiting`) and goes at once.
      if (--entry.waiting == 0) {
        out.value.emplace(std::move(entry.value));
        state_->drop_taken();
      } else {
        out.value.emplace(entry.value);
      }
      ++next_seq_;
    } else if (state_->senders == 0) {
      out.kind = BroadcastRecv<T>::Kind::Closed;
    }
    return out;
  }

  // Registers the object told about every send and about the channel closing
  // (replacing an earlier one).
  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(state_->mutex);
    state_->wakers.replace(waker_, std::move(waker));
  }
  std::shared_ptr<Waker> waker() const { return waker_; }
  // The account the channel's values count against (null: none); a writer
  // that stalls on a value it took counts there too.
  const std::shared_ptr<BroadcastAccount>& account() const { return state_->account; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t next_seq_ = 0;
};

// A new channel and its first receiver (drop it for a channel nobody follows
// yet). With a `cost`, the values held cost at most `max_bytes` together, or
// the newest is held alone; with an `account` too, a send that takes the
// account past its budget has the oldest values of all its channels go.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(
    std::size_t capacity, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
    BroadcastCost<T> cost = nullptr, std::shared_ptr<BroadcastAccount> account = nullptr) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes, cost, std::move(account));
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace morva::server
