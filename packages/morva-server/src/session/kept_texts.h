// Texts a session keeps from its posts (its prompts), oldest first, each
// with its cost (session/kept_memory.h): once attached, what they hold is
// charged to the store's memory budget with the session's events, and the
// store drops the oldest of them through pop_front when the budget is spent.
//
// Read like the list of texts it replaces; changed only through the calls
// below, so the costs stay in step. No lock: guarded like its session.
//
// Each text is stored once, immutable, and shared, as kept events are
// (session/kept_events.h): an answer that repeats the prompts (the analysis)
// takes a pointer to each under the session's read lock and writes from them
// after the lock is gone, so a reader costs pointers, not copies of texts of
// up to a body's size. A text dropped while an answer still sends it stays
// with that answer until the answer lets go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ring_deque.h"
#include "session/kept_memory.h"

namespace morva::server {

// A kept text as lists and answers share it.
using KeptTextRef = std::shared_ptr<const std::string>;

class KeptTexts {
 public:
  using const_iterator = PositionIterator<const KeptTexts, const std::string&>;
  using iterator = const_iterator;
  using value_type = std::string;

  KeptTexts() = default;
  // Holds `texts`, oldest first, in place of what it held.
  KeptTexts& operator=(std::vector<std::string> texts);

  void push_back(std::string text);
  // Appends `text`, then drops the oldest texts until at most `cap` remain.
  void push(std::string text, std::size_t cap);
  // Drops the oldest text; none when empty.
  void pop_front();

  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  const std::string& operator[](std::size_t position) const { return *texts_[position]; }
  const std::string& front() const { return *texts_.front(); }
  const std::string& back() const { return *texts_.back(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The text at `position` as shared: it outlives its place in the list.
  const KeptTextRef& ref(std::size_t position) const { return texts_[position]; }

  // Charges `memory` with what the texts hold, now and from here on.
  void attach(std::shared_ptr<KeptMemory> memory) { costs_.attach(std::move(memory)); }
  const std::shared_ptr<KeptCharge>& charge() const { return costs_.charge(); }
  std::uint64_t bytes() const { return costs_.bytes(); }
  // See KeptCosts::renew_serials.
  void renew_serials() { costs_.renew_serials(); }
  // The store serial of the oldest text; kNoEvent when none.
  std::uint64_t oldest_serial() const { return costs_.oldest(); }

  friend bool operator==(const KeptTexts& kept, const std::vector<std::string>& texts) {
    return kept.size() == texts.size() && std::equal(texts.begin(), texts.end(), kept.begin());
  }

 private:
  // A ring, as the costs are: most sessions keep no prompt, and an empty
  // list holds no heap (see KeptCosts).
  RingDeque<KeptTextRef> texts_;
  KeptCosts costs_;
};

}  // namespace morva::server
