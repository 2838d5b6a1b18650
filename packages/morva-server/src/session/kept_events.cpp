#include "session/kept_events.h"

#include <utility>

namespace morva::server {

namespace {
// The shared owner's block beside the entry: its counts and links.
constexpr std::uint64_t kSharedEntryOverhead = 16;
}  // namespace

KeptEventRef make_kept_event(AgentEvent event, std::optional<std::string> hook_name) {
  return std::make_shared<const KeptEvent>(std::move(event), std::move(hook_name));
}

std::uint64_t kept_event_bytes(const KeptEvent& entry) {
  return heap_chunk(sizeof(KeptEvent) + kSharedEntryOverhead) + heap_bytes(entry.event) +
         (entry.hook_name ? heap_bytes(*entry.hook_name) : 0);
}

std::string_view tool_of(const AgentEvent& event) {
  if (const auto* start = event.get_if<events::ToolCallStart>()) return start->tool;
  if (const auto* end = event.get_if<events::ToolCallEnd>()) return end->tool;
  return {};
}

KeptEvents::KeptEvents(std::initializer_list<AgentEvent> events) {
  entries_.reserve(events.size());
  for (const AgentEvent& event : events) push_back(event);
}

KeptEvents::KeptEvents(KeptEvents&& other) noexcept
    : entries_(std::move(other.entries_)),
      dropped_(std::exchange(other.dropped_, 0)),
      runs_(std::move(other.runs_)),
      loop_runs_(std::move(other.loop_runs_)),
      named_(std::exchange(other.named_, 0)),
      costs_(std::move(other.costs_)) {}

KeptEvents& KeptEvents::operator=(const KeptEvents& other) {
  if (this != &other) *this = KeptEvents(other);
  return *this;
}

// What this list held goes first (charged on where others hold it); then the
// entries change places, the costs follow them (each side's charge stays, see
// KeptCosts), and the other side lets go of what it received.
KeptEvents& KeptEvents::operator=(KeptEvents&& other) noexcept {
  if (this == &other) return *this;
  clear();
  entries_.swap(other.entries_);
  std::swap(dropped_, other.dropped_);
  runs_.swap(other.runs_);
  loop_runs_.swap(other.loop_runs_);
  std::swap(named_, other.named_);
  costs_ = std::move(other.costs_);
  other.clear();
  return *this;
}

void KeptEvents::push_back(AgentEvent event, std::optional<std::string> hook_name) {
  push_back(make_kept_event(std::move(event), std::move(hook_name)));
}

void KeptEvents::push_back(KeptEventRef entry) {
  if (entry->hook_name) ++named_;
  costs_.push_back(kept_event_bytes(*entry));
  entries_.push_back(std::move(entry));
  add_to_runs(tool_of(entries_.back()->event));
}

KeptEvents::~KeptEvents() {
  if (charge()) clear();
}

std::uint64_t KeptEvents::leave_if_held(std::size_t position) const {
  const KeptEventRef& entry = entries_[position];
  return entry->left_.leave_on_drop(entry.use_count(), charge(), costs_.bytes(position));
}

void KeptEvents::pop_front() {
  if (entries_.front()->hook_name) --named_;
  shrink_oldest_run();
  const std::uint64_t left = leave_if_held(0);
  entries_.pop_front();
  ++dropped_;
  costs_.pop_front(1, left);
}

void KeptEvents::pop_back() {
  if (entries_.back()->hook_name) --named_;
  shrink_newest_run();
  const std::uint64_t left = leave_if_held(entries_.size() - 1);
  entries_.pop_back();
  costs_.pop_back(left);
}

void KeptEvents::clear() {
  std::uint64_t left = 0;
  if (charge()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) left += leave_if_held(i);
  }
  entries_.clear();
  named_ = 0;
  dropped_ = 0;
  runs_.clear();
  loop_runs_.clear();
  costs_.clear(left);
}

KeptHold::KeptHold(const KeptEvents& events) : entries_(events) {
  if (const auto& charge = events.charge()) {
    memory_ = charge->memory;
    place_ = memory_->enrol(*this);
  }
}

std::size_t KeptHold::bookkeeping_bytes() const {
  // The entry's pointer, its cost (serial and bytes) and a run's two counts.
  constexpr std::size_t kPerEntry = sizeof(KeptEventRef) + 2 * sizeof(std::uint64_t) + 2 * sizeof(std::size_t);
  return sizeof(KeptHold) + entries_.size() * kPerEntry;
}

// Withdrawn before anything of it goes: the dropper may be looking at it.
KeptHold::~KeptHold() {
  if (memory_) memory_->withdraw(place_);
}

KeptHold::Access KeptHold::access() {
  std::unique_lock lock(mutex_);
  KeptEvents* events = cut_->load(std::memory_order_relaxed) ? nullptr : &entries_;
  return Access(std::move(lock), events);
}

// Entries a list drops are its oldest, its newest or all of them; what the
// hold still has is a run of the list as it was when taken, less what its
// writer let go from the front: a left-behind entry among them is at one end.
bool KeptHold::holds_left_behind() {
  std::lock_guard lock(mutex_);
  return !entries_.empty() && (entries_.entry(0)->left_behind() || entries_.entry(entries_.size() - 1)->left_behind());
}

void KeptHold::follow(std::shared_ptr<const TakeProgress> progress) {
  std::lock_guard lock(mutex_);
  progress_ = std::move(progress);
}

KeptReader::Place KeptHold::place() {
  std::lock_guard lock(mutex_);
  if (!progress_) return {};
  return {progress_->taking(), progress_->give_way_order()};
}

std::shared_ptr<void> KeptHold::give_up() {
  auto taken = std::make_shared<KeptEvents>();
  std::lock_guard lock(mutex_);
  *taken = std::move(entries_);
  cut_->store(true, std::memory_order_release);
  return taken;
}

ToolRun KeptEvents::loop_run(std::size_t index) const {
  const RunSpan& span = loop_runs_[index];
  const std::size_t first = span.first - dropped_;
  return ToolRun{first, span.length, tool_of(entries_[first]->event)};
}

// The entry just pushed extends the newest run when that run ends right
// before it with the same tool; otherwise a tool event starts a run.
void KeptEvents::add_to_runs(std::string_view tool) {
  if (tool.empty()) return;
  const std::size_t number = dropped_ + entries_.size() - 1;
  if (!runs_.empty()) {
    RunSpan& newest = runs_.back();
    if (newest.first + newest.length == number && tool_of(entries_[newest.first - dropped_]->event) == tool) {
      ++newest.length;
      if (newest.length == kLoopRunLength) {
        loop_runs_.push_back(newest);
      } else if (newest.length > kLoopRunLength) {
        loop_runs_.back().length = newest.length;
      }
      return;
    }
  }
  runs_.push_back(RunSpan{number, 1});
}

// Before the oldest entry goes: the oldest run loses it when it starts there.
void KeptEvents::shrink_oldest_run() {
  if (runs_.empty() || runs_.front().first != dropped_) return;
  RunSpan& oldest = runs_.front();
  const bool long_run = oldest.length >= kLoopRunLength;
  ++oldest.first;
  --oldest.length;
  if (long_run) {
    if (oldest.length < kLoopRunLength) {
      loop_runs_.pop_front();
    } else {
      loop_runs_.front() = oldest;
    }
  }
  if (oldest.length == 0) runs_.pop_front();
}

// Before the newest entry goes: the newest run loses it when it ends there.
void KeptEvents::shrink_newest_run() {
  const std::size_t number = dropped_ + entries_.size() - 1;
  if (runs_.empty() || runs_.back().first + runs_.back().length - 1 != number) return;
  RunSpan& newest = runs_.back();
  const bool long_run = newest.length >= kLoopRunLength;
  --newest.length;
  if (long_run) {
    if (newest.length < kLoopRunLength) {
      loop_runs_.pop_back();
    } else {
      loop_runs_.back().length = newest.length;
    }
  }
  if (newest.length == 0) runs_.pop_back();
}

}  // namespace morva::server
