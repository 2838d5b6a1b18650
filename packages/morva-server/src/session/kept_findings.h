// Findings a session keeps from its detection passes (its detections,
// strategy results or interventions), oldest first, each with its cost
// (session/kept_memory.h): once attached, what they hold is charged to the
// store's outputs account, and the store drops the oldest of them, with the
// account's observations and prompts, through pop_front when the budget is
// spent. A finding quotes client texts (a path, a command) of up to a body's
// size, several times over: uncounted, posts alone would grow memory without
// bound.
//
// Read like the list of JSON values it replaces; changed only through the
// calls below, so the costs stay in step. No lock: guarded like its session.
//
// Each finding is stored once, immutable, and shared, as kept events are
// (session/kept_events.h): an answer that repeats findings takes a pointer to
// each under the session's read lock and writes from them after the lock is
// gone. A finding the list drops while someone else still points to it stays
// charged, left behind (session/left_behind.h), until the last pointer lets
// go. Whether someone else points to it is read under the session's write
// lock, or with no handle of the session left: pointers are only taken under
// its read lock, so none can appear meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/ring_deque.h"
#include "morva/model/json.h"
#include "session/kept_memory.h"

namespace morva::server {

// A kept finding as lists and answers share it.
using KeptFindingRef = std::shared_ptr<const Json>;

class KeptFindings {
 public:
  using const_iterator = PositionIterator<const KeptFindings, const Json&>;
  using iterator = const_iterator;
  using value_type = Json;

  KeptFindings() = default;
  // Findings, oldest first, unattached.
  KeptFindings(std::initializer_list<Json> findings);
  // A copy holds the same findings, unattached: it charges nothing, and what
  // it drops leaves nothing behind.
  KeptFindings(const KeptFindings& other) = default;
  KeptFindings(KeptFindings&& other) noexcept = default;
  KeptFindings& operator=(const KeptFindings& other);
  KeptFindings& operator=(KeptFindings&& other) noexcept;
  // Holds `findings`, oldest first, in place of what it held.
  KeptFindings& operator=(std::vector<Json> findings);
  KeptFindings& operator=(std::initializer_list<Json> findings) { return *this = std::vector<Json>(findings); }
  // Findings others still hold stay charged.
  ~KeptFindings();

  // Holds `count` copies of `finding` in place of what it held.
  void assign(std::size_t count, const Json& finding);
  void push_back(Json finding);
  // Drops the oldest finding; none when empty.
  void pop_front();
  void clear();

  std::size_t size() const { return findings_.size(); }
  bool empty() const { return findings_.empty(); }
  const Json& operator[](std::size_t position) const { return *findings_[position]; }
  const Json& front() const { return *findings_.front(); }
  const Json& back() const { return *findings_.back(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The finding at `position` as shared: it outlives its place in the list,
  // unchanged, and stays charged while held.
  const KeptFindingRef& ref(std::size_t position) const { return findings_[position]; }

  // Charges `memory` with what the findings hold, now and from here on;
  // once only.
  void attach(std::shared_ptr<KeptMemory> memory) { costs_.attach(std::move(memory)); }
  const std::shared_ptr<KeptCharge>& charge() const { return costs_.charge(); }
  // The estimated bytes of the findings held.
  std::uint64_t bytes() const { return costs_.bytes(); }
  // See KeptCosts::renew_serials.
  void renew_serials() { costs_.renew_serials(); }
  // The store serial of the oldest finding; kNoEvent when none.
  std::uint64_t oldest_serial() const { return costs_.oldest(); }

  friend bool operator==(const KeptFindings& kept, const std::vector<Json>& findings) {
    return kept.size() == findings.size() && std::equal(findings.begin(), findings.end(), kept.begin());
  }

 private:
  // Before the finding at `position` goes: its bytes when they stay charged
  // with it (attached, and someone else holds it), else 0.
  std::uint64_t leave_if_held(std::size_t position) const;

  // A ring, as the costs are: a session's three lists of findings are most
  // often empty, and then hold no heap (see KeptCosts).
  RingDeque<KeptFindingRef> findings_;
  KeptCosts costs_;
};

}  // namespace morva::server
