/*
 * Estimates the heap that kept values own and keeps the server-wide accounts of it. The heap_bytes
 * overloads price strings, JSON and agent events, each event type adding up the fields it names. A
 * KeptCosts keeps each item's serial and bytes in step with its list and, once attached, passes
 * its totals to KeptCharge::publish, which adds or releases the difference on the KeptMemory.
 * KeptMemory also holds the registry of readers that cut_readers walks to free left-behind
 * entries. It also keeps the count of trim news: end_trim and within_budget_again raise it and
 * wake the waiters that trim_news_since listed under the same mutex.
 */
#include "session/kept_memory.h"

#include <atomic>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"
#include "base/memory_return.h"


namespace morva::server {

namespace {

// Serials of the whole process: every store's items share one order.
std::atomic<std::uint64_t> next_serial{1};

// Every allocation priced below goes through chunk, so each estimate is in malloc's rounded sizes,
// not in bytes asked for.
constexpr auto chunk = heap_chunk;

// nlohmann's object is a std::map: one node per member (tree links, key, value).
constexpr std::uint64_t kMemberNode = kTreeNodeLinks + sizeof(std::string) + sizeof(Json);

std::uint64_t owned(const std::string& text) { return heap_bytes(text); }
std::uint64_t owned(const Json& value) { return heap_bytes(value); }
std::uint64_t owned(const ToolResult& result) { return heap_bytes(result.content); }
std::uint64_t owned(const std::vector<std::string>& texts) {
  // A vector that never allocated owns no buffer and costs nothing; otherwise one buffer of
  // capacity string objects, plus each string's own heap.
  std::uint64_t bytes = texts.capacity() == 0 ? 0 : chunk(texts.capacity() * sizeof(std::string));
  for (const std::string& text : texts) bytes += heap_bytes(text);
  return bytes;
}
// Each alternative charges only its text-bearing fields, through the string and JSON overloads.
std::uint64_t owned(const MessageContent& content) {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, content::Text>) return heap_bytes(c.text);
        if constexpr (std::is_same_v<C, content::ToolCall>) return heap_bytes(c.name) + heap_bytes(c.args);
        if constexpr (std::is_same_v<C, content::Task>) return heap_bytes(c.description);
        if constexpr (std::is_same_v<C, content::Structured>) return heap_bytes(c.value);
      },
      content.value);
}

// A fold over the fields, each priced by its own owned overload: sum(e.agent_id, e.text) is
// owned(e.agent_id) + owned(e.text).
template <class... Fields>
std::uint64_t sum(const Fields&... fields) {
  return (owned(fields) + ...);
}

namespace ev = events;
// Each event charges the heap of the fields it lists; the event object itself is not counted here.
std::uint64_t owned(const ev::Started& e) { return sum(e.agent_id, e.task); }
std::uint64_t owned(const ev::Completed& e) { return sum(e.agent_id, e.summary); }
std::uint64_t owned(const ev::Failed& e) { return sum(e.agent_id, e.error); }
std::uint64_t owned(const ev::Forked& e) { return sum(e.parent_id, e.child_id, e.task); }
std::uint64_t owned(const ev::ThinkingStart& e) { return sum(e.agent_id); }
std::uint64_t owned(const ev::ThinkingDelta& e) { return sum(e.agent_id, e.text); }
std::uint64_t owned(const ev::ThinkingEnd& e) { return sum(e.agent_id); }
std::uint64_t owned(const ev::ToolCallStart& e) { return sum(e.agent_id, e.tool, e.args); }
std::uint64_t owned(const ev::ToolCallEnd& e) { return sum(e.agent_id, e.tool, e.result); }
std::uint64_t owned(const ev::ToolCallCached& e) { return sum(e.agent_id, e.tool); }
std::uint64_t owned(const ev::MessageSent& e) { return sum(e.from, e.to, e.content); }
std::uint64_t owned(const ev::MessageReceived& e) { return sum(e.from, e.to, e.content); }
std::uint64_t owned(const ev::TokenUsage& e) { return sum(e.agent_id, e.model); }
std::uint64_t owned(const ev::ContextPressure& e) { return sum(e.agent_id); }
std::uint64_t owned(const ev::StateTransition& e) { return sum(e.agent_id, e.from, e.to, e.condition); }
std::uint64_t owned(const ev::OutputDelta& e) { return sum(e.agent_id, e.text); }
std::uint64_t owned(const ev::OutputComplete& e) { return sum(e.agent_id, e.content); }

}  // namespace

std::uint64_t heap_bytes(const std::string& text) {
  // Short texts live inside the string object.
  constexpr std::size_t kInline = std::string().capacity();
  // With libstdc++ kInline is 15, so a string of capacity 15 or less costs nothing, and one of
  // capacity 20 costs chunk(21), the extra byte for the terminator.
  return text.capacity() > kInline ? chunk(text.capacity() + 1) : 0;
}

// An explicit stack replaces recursion, so deep client JSON cannot overflow the thread's stack;
// each node is priced once, when popped.
std::uint64_t heap_bytes(const Json& root) {
  std::uint64_t bytes = 0;
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json& value = *pending.back();
    pending.pop_back();
    switch (value.type()) {
      case Json::value_t::string:
        // A string value is held through its own allocated std::string, hence that object's chunk
        // plus the string's buffer.
        bytes += chunk(sizeof(std::string)) + heap_bytes(value.get_ref<const std::string&>());
        break;
      case Json::value_t::binary:
        bytes += chunk(sizeof(Json::binary_t)) + chunk(value.get_binary().capacity());
        break;
      case Json::value_t::array: {
        const auto& items = value.get_ref<const Json::array_t&>();
        bytes += chunk(sizeof(Json::array_t));
        // The element buffer is charged by capacity, not size, since that is what was allocated.
        if (items.capacity() > 0) bytes += chunk(items.capacity() * sizeof(Json));
        for (const Json& item : items) {
          // Only values that own heap are pushed: a number or bool is already paid for by its slot
          // in the buffer. For example, [1,"long text"] pushes only the string.
          if (item.is_structured() || item.is_string() || item.is_binary()) pending.push_back(&item);
        }
        break;
      }
      case Json::value_t::object: {
        const auto& members = value.get_ref<const Json::object_t&>();
        bytes += chunk(sizeof(Json::object_t));
        for (const auto& [key, member] : members) {
          // Each member costs one tree node plus its key's own heap; {"a":[]} comes to
          // chunk(sizeof object_t) + chunk(kMemberNode), then chunk(sizeof array_t) for the empty
          // array.
          bytes += chunk(kMemberNode) + heap_bytes(key);
          if (member.is_structured() || member.is_string() || member.is_binary()) pending.push_back(&member);
        }
        break;
      }
      default:
        break;  // held in the value itself
    }
  }
  return bytes;
}

std::uint64_t heap_bytes(const AgentEvent& event) {
  // Dispatches to the overload of the event's alternative.
  return std::visit([](const auto& e) { return owned(e); }, event.value);
}

// Relaxed is enough: only uniqueness and the order of this one counter matter. fetch_add returns
// the old value, so the first serial is 1.
std::uint64_t next_kept_serial() { return next_serial.fetch_add(1, std::memory_order_relaxed); }

void KeptCharge::publish(std::uint64_t now_bytes, std::uint64_t now_oldest, std::uint64_t now_oldest_spare,
                         std::uint64_t left) {
  const std::uint64_t before = bytes.load(std::memory_order_relaxed);
  if (now_bytes > before) {
    memory->add(now_bytes - before);
  } else if (now_bytes < before) {
    // The left bytes are not released: they stay in held() and move into left_behind. Before 1000,
    // now 400, left 200: 400 is released and 200 left behind. So left must not exceed before -
    // now_bytes.
    memory->release(before - now_bytes - left);
  }
  if (left > 0) memory->leave_behind(left);
  bytes.store(now_bytes, std::memory_order_relaxed);
  oldest.store(now_oldest, std::memory_order_relaxed);
  oldest_spare.store(now_oldest_spare, std::memory_order_relaxed);
}

// The charge moves with the items, so the moved-from object has none and its destructor publishes
// nothing.
KeptCosts::KeptCosts(KeptCosts&& other) noexcept
    : costs_(std::move(other.costs_)),
      bytes_(std::exchange(other.bytes_, 0)),
      kept_first_(other.kept_first_),
      charge_(std::move(other.charge_)) {}

// Keeps this side's charge and kept_first_; publish then charges only the difference from what it
// held.
KeptCosts& KeptCosts::operator=(const KeptCosts& other) {
  if (this != &other) {
    costs_ = other.costs_;
    bytes_ = other.bytes_;
    publish();
  }
  return *this;
}

// The items change places; each side's charge stays and learns what it holds
// now, and the other side lets go of what it received.
KeptCosts& KeptCosts::operator=(KeptCosts&& other) noexcept {
  if (this == &other) return *this;
  // A swap rather than a move hands this side's old items to other, whose own charge releases them
  // in clear below.
  costs_.swap(other.costs_);
  std::swap(bytes_, other.bytes_);
  publish();
  other.clear();
  return *this;
}

KeptCosts::~KeptCosts() {
  // Publishing zero releases the whole share that is still charged.
  if (charge_) charge_->publish(0, kNoEvent, kNoEvent);
}

void KeptCosts::attach(std::shared_ptr<KeptMemory> memory) {
  // A second attach is ignored; the first one charges at once the items held before it.
  if (charge_) return;
  charge_ = std::make_shared<KeptCharge>(std::move(memory));
  publish();
}

void KeptCosts::push_back(std::uint64_t bytes) {
  // A fresh process-wide serial makes the item the newest of all stores and kinds.
  costs_.push_back(Cost{next_kept_serial(), bytes});
  bytes_ += bytes;
  publish();
}

void KeptCosts::pop_front(std::size_t count, std::uint64_t left) {
  // count must not exceed size(); each dropped item's bytes leave the total one by one.
  for (std::size_t i = 0; i < count; ++i) {
    bytes_ -= costs_.front().bytes;
    costs_.pop_front();
  }
  publish(left);
}

void KeptCosts::pop_back(std::uint64_t left) {
  bytes_ -= costs_.back().bytes;
  costs_.pop_back();
  publish(left);
}

void KeptCosts::renew_serials() {
  for (Cost& cost : costs_) cost.serial = next_kept_serial();
  publish();
}

void KeptCosts::clear(std::uint64_t left) {
  costs_.clear();
  bytes_ = 0;
  publish(left);
}

void KeptCosts::publish(std::uint64_t left) {
  // The spare serial is the oldest one only when there are more than kept_first_ items. With
  // kept_first_ 3 and 5 items it is published; with 3 items, or the default maximum, it is
  // kNoEvent.
  if (charge_) charge_->publish(bytes_, oldest(), costs_.size() > kept_first_ ? oldest() : kNoEvent, left);
}

KeptMemory::ReaderPlace KeptMemory::enrol(KeptReader& reader) {
  std::lock_guard lock(readers_mutex_);
  // std::list iterators stay valid until erased, so withdraw removes the reader without a search.
  return readers_.insert(readers_.end(), &reader);
}

void KeptMemory::withdraw(ReaderPlace place) {
  std::lock_guard lock(readers_mutex_);
  readers_.erase(place);
}

std::size_t KeptMemory::readers() const {
  std::lock_guard lock(readers_mutex_);
  return readers_.size();
}

std::size_t KeptMemory::cut_readers(std::uint64_t target) {
  std::size_t cut = 0;
  // Ends once held() is at or below target, nothing is left behind, or no reader holds any
  // left-behind entry.
  while (held() > target && left_behind() > 0) {
    std::shared_ptr<void> taken;
    {
      // A reader stays enrolled while it is looked at: its destructor
      // withdraws it under this lock before anything of it goes.
      std::lock_guard lock(readers_mutex_);
      KeptReader* first = nullptr;
      KeptReader::Place first_place;
      for (KeptReader* reader : readers_) {
        if (!reader->holds_left_behind()) continue;
        const KeptReader::Place place = reader->place();
        // The comparison is strict, so of equal places the earliest enrolled wins.
        if (!first || place < first_place) {
          first = reader;
          first_place = place;
        }
      }
      if (first) taken = first->give_up();
    }
    // None holds any: what is left behind is held by no reader.
    if (!taken) break;
    // Freed here, outside the registry, before the next look at held().
    taken.reset();
    ++cut;
  }
  return cut;
}

void KeptMemory::end_trim(TrimEnd how) {
  // Free before anyone is woken: a woken storer that finds the account over
  // budget again becomes the next dropper.
  trimming_.store(false, std::memory_order_release);
  WakerList::Snapshot waiting;
  {
    std::lock_guard lock(news_mutex_);
    // Raised under the same mutex under which waiters check the count and join the list, so no
    // waiter can miss it.
    ++news_;
    // Only a drop that ran out tells waiters that waiting on cannot help.
    waiting_helps_ = how != TrimEnd::RanOut;
    waiting = waiting_.snapshot();
  }
  WakerList::wake(waiting);
}

void KeptMemory::within_budget_again() {
  WakerList::Snapshot waiting;
  {
    std::lock_guard lock(news_mutex_);
    waiting = waiting_.snapshot();
    // With nobody waiting the news stays as it is.
    if (waiting->empty()) return;
    ++news_;
    waiting_helps_ = true;
  }
  WakerList::wake(waiting);
}

std::uint64_t KeptMemory::trim_news() const {
  std::lock_guard lock(news_mutex_);
  return news_;
}

std::size_t KeptMemory::waiting() const {
  std::lock_guard lock(news_mutex_);
  return waiting_.snapshot()->size();
}

boost::asio::awaitable<bool> KeptMemory::trim_news_since(std::uint64_t seen) {
  auto notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Waker> slot;
  // Off the list however the wait ends (a coroutine destroyed with its
  // io_context included).
  struct Leave {
    KeptMemory& memory;
    std::shared_ptr<Waker>& slot;
    ~Leave() {
      std::lock_guard lock(memory.news_mutex_);
      memory.waiting_.remove(slot);
    }
  } leave{*this, slot};
  // A wake only means look again: the loop reads the count again before returning or waiting anew.
  for (bool registered = false;;) {
    {
      std::lock_guard lock(news_mutex_);
      if (news_ != seen) co_return waiting_helps_;
      // On the list before the look above can miss news: both are counted
      // and the list taken under the same mutex.
      if (!registered) waiting_.replace(slot, notifier);
      registered = true;
    }
    co_await notifier->wait();
  }
}

bool KeptMemory::return_freed_memory() {
  // released_ counts bytes freed since the last hand-back; below the threshold the costly trim is
  // skipped.
  if (released_.load(std::memory_order_relaxed) < kReturnAfterBytes) return false;
  released_.store(0, std::memory_order_relaxed);
  return return_free_heap();
}

}  // namespace morva::server
