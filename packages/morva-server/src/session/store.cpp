#include "session/store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <queue>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/memory_return.h"
#include "morva/model/timestamp.h"

namespace morva::server {

namespace {

std::uint64_t node_bytes(const std::string& key, std::size_t value_size) {
  return heap_chunk(kTreeNodeLinks + sizeof(std::string) + value_size) + heap_bytes(key);
}

template <class T>
std::uint64_t array_bytes(const std::vector<T>& items) {
  return items.capacity() == 0 ? 0 : heap_chunk(items.capacity() * sizeof(T));
}

// Calls `visit` with each list of the outputs account, in one order: that
// of StoredSession's charges after the events'.
template <class S, class Visit>
void for_each_output_list(S& session, Visit&& visit) {
  visit(session.observations);
  visit(session.prompt_history);
  visit(session.detections);
  visit(session.strategy_results);
  visit(session.interventions);
}

// What a session holds on the heap outside its kept lists: the parts that
// grow with its posts, estimated as the kept lists are.
std::uint64_t unkept_heap_bytes(const Session& session) {
  std::uint64_t bytes = heap_bytes(session.id) + heap_bytes(session.task);
  for (const auto* counts : {&session.tool_counts, &session.tool_errors}) {
    for (const auto& [name, count] : *counts) bytes += node_bytes(name, sizeof(count));
  }
  for (const auto* names : {&session.looped_tools, &session.detection_categories}) {
    for (const std::string& name : *names) bytes += node_bytes(name, 0);
  }
  return bytes + array_bytes(session.context_pressure_history);
}

}  // namespace

StoredSession::Charges StoredSession::charges_of(const Session& session) {
  Charges charges;
  charges[0] = session.events.charge();
  std::size_t next = 1;
  for_each_output_list(session, [&](const auto& list) { charges.at(next++) = list.charge(); });
  return charges;
}

StoredSession::~StoredSession() {
  if (charges_[0]) charges_[0]->memory->freed(unkept_heap_bytes(*session_.read_blocking()));
}

boost::asio::awaitable<WriteGuard<Session>> StoredSession::write() {
  auto guard = co_await session_.write();
  changes_.fetch_add(1, std::memory_order_relaxed);
  co_return guard;
}

boost::asio::awaitable<WriteGuard<Session>> StoredSession::trim() {
  auto guard = co_await session_.write();
  trimmed_.store(true, std::memory_order_relaxed);
  co_return guard;
}

// -- The store's orders --------------------------------------------------------

namespace {

// Texts of creation times all end in this offset, so it never orders them;
// without it, the texts of this millennium fit a CreatedKey's head whole.
constexpr std::string_view kCreatedOffset = "+00:00";

std::string created_text(Timestamp created_at) {
  std::string text;
  append_rfc3339(text, created_at, OffsetStyle::PlusZero);
  text.resize(text.size() - kCreatedOffset.size());
  return text;
}

using CreatedKey = StoreCursor::CreatedKey;

// Below zero when `a` comes first newest first, zero for equal texts.
int compare_created(const CreatedKey& a, Timestamp a_at, const CreatedKey& b, Timestamp b_at) {
  if (a.head != b.head) return a.head > b.head ? -1 : 1;
  // Equal heads hold two whole texts only when both fit them.
  constexpr std::size_t kHeadBytes = sizeof a.head;
  if (a.length <= kHeadBytes && b.length <= kHeadBytes) return 0;
  const int order = created_text(a_at).compare(created_text(b_at));
  return order > 0 ? -1 : order < 0 ? 1 : 0;
}

// Newest first, ties in the map's order (ascending serial).
bool comes_before(const CreatedKey& a, Timestamp a_at, std::uint64_t a_serial, const CreatedKey& b, Timestamp b_at,
                  std::uint64_t b_serial) {
  const int order = compare_created(a, a_at, b, b_at);
  return order != 0 ? order < 0 : a_serial < b_serial;
}

}  // namespace

StoreCursor::CreatedKey StoreCursor::CreatedKey::of(Timestamp created_at) {
  const std::string text = created_text(created_at);
  CreatedKey key;
  key.length = static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), UINT8_MAX));
  unsigned char bytes[sizeof key.head] = {};
  std::memcpy(bytes, text.data(), std::min(sizeof bytes, text.size()));
  for (std::size_t w = 0; w < key.head.size(); ++w) {
    for (std::size_t b = 0; b < sizeof key.head[w]; ++b) key.head[w] = key.head[w] << 8 | bytes[w * 8 + b];
  }
  return key;
}

void StoreCursor::pass(const StoredSession& session) {
  begun_ = true;
  serial_ = session.serial();
  if (order_ == StoreOrder::NewestFirst) {
    key_ = CreatedKey::of(session.created_at());
    created_at_ = session.created_at();
  }
}

namespace {

// Sweeps the blanks out of `entries` once they are as many as the sessions.
template <class Entry>
void blank(Entry& entry, std::vector<Entry>& entries, std::size_t& blanks) {
  entry.session.reset();
  if (++blanks * 2 >= entries.size()) {
    std::erase_if(entries, [](const Entry& e) { return !e.session; });
    blanks = 0;
  }
}

}  // namespace

void StoreIndex::insert(const SessionHandle& session) {
  // Serials only grow: the map's order gains it at its end.
  map_order_.push_back({session->serial(), session});
  NewestEntry entry{CreatedKey::of(session->created_at()), session->created_at(), session->serial(), session};
  if (oldest_first_sorted_ && !oldest_first_.empty()) {
    const NewestEntry& last = oldest_first_.back();
    oldest_first_sorted_ = comes_before(entry.key, entry.created_at, entry.serial, last.key, last.created_at,
                                        last.serial);
  }
  oldest_first_.push_back(std::move(entry));
}

void StoreIndex::sort_oldest_first() {
  if (oldest_first_sorted_) return;
  std::sort(oldest_first_.begin(), oldest_first_.end(), [](const NewestEntry& a, const NewestEntry& b) {
    return comes_before(b.key, b.created_at, b.serial, a.key, a.created_at, a.serial);
  });
  oldest_first_sorted_ = true;
}

void StoreIndex::erase(const SessionHandle& session) {
  const auto in_map = std::lower_bound(map_order_.begin(), map_order_.end(), session->serial(),
                                       [](const MapEntry& entry, std::uint64_t serial) { return entry.serial < serial; });
  if (in_map != map_order_.end() && in_map->session == session) blank(*in_map, map_order_, map_blanks_);
  sort_oldest_first();
  const CreatedKey key = CreatedKey::of(session->created_at());
  // The first entry not after `session` newest first is its own.
  const auto newest = std::partition_point(oldest_first_.begin(), oldest_first_.end(), [&](const NewestEntry& e) {
    return comes_before(key, session->created_at(), session->serial(), e.key, e.created_at, e.serial);
  });
  if (newest != oldest_first_.end() && newest->session == session) blank(*newest, oldest_first_, newest_blanks_);
}

std::size_t StoreIndex::next(const StoreCursor& cursor, std::span<SessionHandle> out) {
  std::size_t found = 0;
  if (cursor.order_ == StoreOrder::Map) {
    auto it = map_order_.begin();
    if (cursor.begun_) {
      it = std::upper_bound(map_order_.begin(), map_order_.end(), cursor.serial_,
                            [](std::uint64_t serial, const MapEntry& entry) { return serial < entry.serial; });
    }
    // Serials ascend here: the first one past the walk's ends it.
    for (; it != map_order_.end() && found < out.size() && it->serial <= cursor.last_serial_; ++it) {
      if (it->session) out[found++] = it->session;
    }
    return found;
  }
  sort_oldest_first();
  // What comes after the cursor newest first is what lies before it here.
  auto end = oldest_first_.end();
  if (cursor.begun_) {
    end = std::partition_point(oldest_first_.begin(), oldest_first_.end(), [&](const NewestEntry& e) {
      return comes_before(cursor.key_, cursor.created_at_, cursor.serial_, e.key, e.created_at, e.serial);
    });
  }
  for (auto it = std::make_reverse_iterator(end); it != oldest_first_.rend() && found < out.size(); ++it) {
    if (it->session && it->serial <= cursor.last_serial_) out[found++] = it->session;
  }
  return found;
}

std::vector<SessionHandle> StoreIndex::in_map_order() const {
  std::vector<SessionHandle> out;
  out.reserve(map_order_.size() - map_blanks_);
  for (const MapEntry& entry : map_order_) {
    if (entry.session) out.push_back(entry.session);
  }
  return out;
}

// -----------------------------------------------------------------------------

SessionHandle SessionStore::make_locked(Session session) const {
  session.events.attach(shared_->memory);
  for_each_output_list(session, [&](auto& list) { list.attach(shared_->output_memory); });
  return std::make_shared<StoredSession>(std::move(session), ++shared_->next_serial);
}

void SessionStore::insert_locked(SessionHandle session) const {
  shared_->index.insert(session);
  std::string id = session->id();
  shared_->map.emplace(std::move(id), std::move(session));
}

SessionHandle SessionStore::erase_locked(std::unordered_map<std::string, SessionHandle>::iterator it) const {
  SessionHandle removed = std::move(it->second);
  shared_->map.erase(it);
  shared_->index.erase(removed);
  removed->removed_.store(true, std::memory_order_release);
  return removed;
}

SessionHandle SessionStore::find(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->map.find(id);
  return it == shared_->map.end() ? nullptr : it->second;
}

std::pair<SessionHandle, bool> SessionStore::find_or_insert(const std::string& id,
                                                            const std::function<Session()>& make) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->map.find(id);
  if (it != shared_->map.end()) return {it->second, false};
  SessionHandle made = make_locked(make());
  insert_locked(made);
  return {std::move(made), true};
}

void SessionStore::put(Session session) const {
  SessionHandle old;  // released after the mutex
  std::lock_guard lock(shared_->mutex);
  SessionHandle made = make_locked(std::move(session));
  if (auto it = shared_->map.find(made->id()); it != shared_->map.end()) old = erase_locked(it);
  insert_locked(std::move(made));
}

SessionHandle SessionStore::remove(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->map.find(id);
  if (it == shared_->map.end()) return nullptr;
  return erase_locked(it);
}

std::vector<SessionHandle> SessionStore::list() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->index.in_map_order();
}

StoreCursor SessionStore::cursor(StoreOrder order) const {
  std::lock_guard lock(shared_->mutex);
  return StoreCursor(order, shared_->next_serial);
}

std::size_t SessionStore::next(const StoreCursor& cursor, std::span<SessionHandle> out) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->index.next(cursor, out);
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->map.size();
}

boost::asio::awaitable<void> SessionStore::read_each(SessionVisit visit) const {
  StoreCursor cursor = this->cursor(StoreOrder::Map);
  std::array<SessionHandle, kStoreWalkStep> step;
  for (;;) {
    const std::size_t found = next(cursor, step);
    for (std::size_t i = 0; i < found; ++i) {
      auto session = co_await step[i]->read();
      if (!step[i]->removed()) visit(step[i]->id(), *session);
    }
    if (found > 0) cursor.pass(*step[found - 1]);
    for (SessionHandle& taken : step) taken.reset();
    if (found < step.size()) co_return;
  }
}

// -- One live session in one call --------------------------------------------

namespace {

// `kLock` is StoredSession::read or ::write: the one rule of a live session
// holds for both kinds of lock.
template <auto kLock, class Call>
boost::asio::awaitable<bool> call_live(SessionStore store, std::string id, Call call) {
  const SessionHandle found = store.find(id);
  if (!found) co_return false;
  auto session = co_await ((*found).*kLock)();
  if (found->removed()) co_return false;
  call(*session);
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> SessionStore::read_live(std::string id, SessionReader read) const {
  return call_live<&StoredSession::read>(*this, std::move(id), std::move(read));
}

boost::asio::awaitable<bool> SessionStore::write_live(std::string id, SessionChange change) const {
  return call_live<&StoredSession::write>(*this, std::move(id), std::move(change));
}

// -----------------------------------------------------------------------------

namespace {

// A session to drop from, by the serial of its oldest item in the tier
// being dropped; the oldest comes first.
struct DropCandidate {
  std::uint64_t serial;
  SessionHandle session;
  bool operator>(const DropCandidate& other) const { return serial > other.serial; }
};
using DropQueue = std::priority_queue<DropCandidate, std::vector<DropCandidate>, std::greater<>>;

// What goes past a budget, tier by tier: events beyond a session's newest
// kSavedEventLimit, then any event (the events' account); the oldest
// observation, prompt or finding (their account).
enum class Tier { SpareEvents, Events, Outputs };

std::uint64_t oldest_in_tier(const std::array<std::shared_ptr<KeptCharge>, StoredSession::kKeptLists>& charges,
                             Tier tier) {
  switch (tier) {
    case Tier::SpareEvents: return charges[0]->oldest_spare.load(std::memory_order_relaxed);
    case Tier::Events: return charges[0]->oldest.load(std::memory_order_relaxed);
    case Tier::Outputs: break;
  }
  std::uint64_t oldest = kNoEvent;
  for (std::size_t i = 1; i < charges.size(); ++i) {
    oldest = std::min(oldest, charges[i]->oldest.load(std::memory_order_relaxed));
  }
  return oldest;
}

std::uint64_t oldest_output(const Session& session) {
  std::uint64_t oldest = kNoEvent;
  for_each_output_list(session, [&](const auto& list) { oldest = std::min(oldest, list.oldest_serial()); });
  return oldest;
}

std::uint64_t oldest_in_tier(const Session& session, Tier tier) {
  if (tier == Tier::Outputs) return oldest_output(session);
  const std::size_t floor = tier == Tier::SpareEvents ? kSavedEventLimit : 0;
  return session.events.size() > floor ? session.events.serial(0) : kNoEvent;
}

// Drops the item oldest_in_tier names (there is one).
void drop_oldest_in_tier(Session& session, Tier tier) {
  if (tier != Tier::Outputs) {
    session.events.pop_front();
    return;
  }
  // Serials are unique: exactly one list holds the oldest.
  const std::uint64_t oldest = oldest_output(session);
  bool dropped = false;
  for_each_output_list(session, [&](auto& list) {
    if (!dropped && list.oldest_serial() == oldest) {
      list.pop_front();
      dropped = true;
    }
  });
}

// Past the target, readers holding what lists dropped give it up (see
// KeptMemory::cut_readers); whoever waits may go on once within the budget.
void cut_readers(KeptMemory& memory, std::uint64_t target) {
  if (memory.left_behind() == 0 || memory.held() <= target) return;
  if (memory.cut_readers(target) > 0 && !memory.over_budget()) memory.within_budget_again();
}

}  // namespace

boost::asio::awaitable<void> SessionStore::keep_events_within_budget() const {
  struct Account {
    KeptMemory& memory;
    std::vector<Tier> tiers;
  };
  // Events a session's file does not keep go first; then the oldest of all.
  const Account accounts[] = {{*shared_->memory, {Tier::SpareEvents, Tier::Events}},
                              {*shared_->output_memory, {Tier::Outputs}}};
  for (const Account& account : accounts) {
    KeptMemory& memory = account.memory;
    while (memory.over_budget()) {
      // Read before the attempt: news between the attempt and the wait
      // still ends the wait.
      const std::uint64_t seen = memory.trim_news();
      if (!memory.begin_trim()) {
        // Another call drops: what this one stored waits for it. After a
        // drop that ran out of items, waiting on gains nothing; after one
        // abandoned, this call looks again and may be the next dropper.
        if (co_await memory.trim_news_since(seen)) continue;
        break;
      }
      // Left without an outcome (cancelled while it waits for a session's
      // lock), the drop is abandoned.
      struct EndTrim {
        KeptMemory& memory;
        KeptMemory::TrimEnd how = KeptMemory::TrimEnd::Abandoned;
        ~EndTrim() { memory.end_trim(how); }
      } end_trim{memory};
      const std::uint64_t target = memory.trim_target();
      bool ran_out = false;
      for (const Tier tier : account.tiers) {
        ran_out = false;
        while (memory.held() > target) {
          // What lists dropped and readers still hold goes first, taken from
          // the oldest of those readers: the party that does not take what
          // it holds pays, before any kept event goes for it.
          cut_readers(memory, target);
          if (memory.held() <= target) break;
          DropQueue queue;
          for (SessionHandle& listed : list()) {
            const std::uint64_t serial = oldest_in_tier(listed->charges_, tier);
            if (serial != kNoEvent) queue.push({serial, std::move(listed)});
          }
          if (queue.empty()) {
            ran_out = true;
            break;
          }
          while (!queue.empty() && memory.held() > target) {
            DropCandidate oldest = queue.top();
            queue.pop();
            // This session's items go while they are older than every other
            // session's oldest in the tier.
            const std::uint64_t next = queue.empty() ? kNoEvent : queue.top().serial;
            std::uint64_t left = kNoEvent;
            {
              auto session = co_await oldest.session->trim();
              if (oldest.session->removed()) continue;
              while (memory.held() > target && oldest_in_tier(*session, tier) != kNoEvent) {
                const std::uint64_t left_before = memory.left_behind();
                drop_oldest_in_tier(*session, tier);
                if (oldest_in_tier(*session, tier) > next) break;
                // Left behind with a reader, it freed nothing: that reader
                // is cut before anything more goes.
                if (memory.left_behind() > left_before) break;
              }
              left = oldest_in_tier(*session, tier);
            }
            cut_readers(memory, target);
            if (left != kNoEvent) queue.push({left, std::move(oldest.session)});
            if (!memory.over_budget()) memory.within_budget_again();
          }
        }
      }
      end_trim.how = ran_out ? KeptMemory::TrimEnd::RanOut : KeptMemory::TrimEnd::Reached;
      break;
    }
  }
}

boost::asio::awaitable<void> return_memory_loop(SessionStore store, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  FreeHeapWatch heap;
  std::chrono::steady_clock::duration wait = interval;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The accounts' count costs nothing to read; the allocator's figure
    // catches what no account counts (connections, answers).
    const auto began = std::chrono::steady_clock::now();
    const bool grew = heap.due();
    wait = std::max<std::chrono::steady_clock::duration>(
        interval, (std::chrono::steady_clock::now() - began) * kMemoryReturnPace);
    if (store.return_freed_memory() || (grew && return_free_heap())) heap.returned();
  }
}

void SessionStore::put(SessionMap& map, Session session) {
  auto it = map.find(session.id);
  if (it != map.end()) {
    // Releasing the old record drops its only event sender, so its streams
    // see the channel closed.
    map.erase(it);
  }
  std::string key = session.id;
  map.emplace(std::move(key), std::move(session));
}

}  // namespace morva::server
