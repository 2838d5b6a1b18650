// The watcher outputs a session keeps (oldest first, capped) together with
// the health factors they give, kept in step as outputs come and go.
//
// The health score reads, per dimension, the newest output carrying that
// dimension's metric. Storing an event must not re-read every kept output
// under the session's write lock (`bench/ingest.sh`): each push folds the one
// new output, and each dropped output can only undo the
// dimensions it was the newest setter of (every output still kept is newer,
// so none of them set it), which return to neutral.
//
// The detectors' typed reading of the outputs is kept the same way: one
// signal per output, read when it is pushed, instead of every kept output
// read again on every detection pass. The signals refer to the outputs,
// which stay in place for as long as the log keeps them.
//
// Each output is stored once, immutable, and shared, as kept events and
// findings are (session/kept_events.h, session/kept_findings.h): an answer
// that repeats the outputs (the session's detail) takes a pointer to each
// under the session's read lock and writes from them after the lock is gone.
// An output the log drops while someone else still points to it stays
// charged, left behind (session/left_behind.h), until the last pointer lets
// go. Whether someone else points to it is read under the session's write
// lock, or with no handle of the session left: pointers are only taken under
// its read lock, so none can appear meanwhile.
//
// Each output carries a cost (session/kept_memory.h): what it and its signal
// hold, which the store's memory budget counts with the session's events and
// drops, oldest first, through pop_front as the cap drops.
//
// The pointers sit in a ring (base/ring_deque.h): an empty log, as most
// sessions' logs are for a while, allocates nothing, and a log at its cap
// drops and pushes without moving the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/ring_deque.h"
#include "morva/model/health_score.h"
#include "morva/model/json.h"
#include "morva/model/signal.h"
#include "session/kept_memory.h"

namespace morva::server {

// A kept watcher output as logs and answers share it.
using KeptOutputRef = std::shared_ptr<const Json>;

class ObservationLog {
 public:
  using const_iterator = PositionIterator<const ObservationLog, const Json&>;
  using iterator = const_iterator;
  using value_type = Json;

  ObservationLog();
  // Holds `outputs` as if pushed one by one without a cap.
  ObservationLog(std::initializer_list<Json> outputs);
  ObservationLog(ObservationLog&& other) noexcept = default;
  // What this log held goes first (charged on where others hold it); an
  // attached log keeps its charge, as KeptCosts says.
  ObservationLog& operator=(ObservationLog&& other) noexcept;
  // Outputs others still hold stay charged.
  ~ObservationLog();

  // Appends `output`, then drops the oldest outputs until at most `cap` remain.
  void push(Json output, std::size_t cap);
  void assign(std::vector<Json> outputs);
  void clear();
  // Drops the oldest output; none when empty.
  void pop_front() {
    if (!items_.empty()) forget_oldest(1);
  }

  // Charges `memory` with what the outputs hold, now and from here on.
  void attach(std::shared_ptr<KeptMemory> memory) { costs_.attach(std::move(memory)); }
  const std::shared_ptr<KeptCharge>& charge() const { return costs_.charge(); }
  // The estimated bytes of the outputs and their signals.
  std::uint64_t bytes() const { return costs_.bytes(); }
  // See KeptCosts::renew_serials.
  void renew_serials() { costs_.renew_serials(); }
  // The store serial of the oldest output; kNoEvent when none.
  std::uint64_t oldest_serial() const { return costs_.oldest(); }

  // The kept outputs, oldest first: the log reads as their list.
  const ObservationLog& items() const { return *this; }
  const Json& operator[](std::size_t position) const { return *items_[position]; }
  const Json& front() const { return *items_.front(); }
  const Json& back() const { return *items_.back(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The output at `position` as shared: it outlives its place in the log,
  // unchanged, and stays charged while held.
  const KeptOutputRef& ref(std::size_t position) const { return items_[position]; }

  // The kept outputs as the detectors read them, in the same order.
  const SignalList& signals() const { return signals_; }

  // The nine health factors of the kept outputs; the three optional
  // dimensions absent.
  const HealthDimensions& factors() const { return factors_; }

 private:
  // The dimensions an output can set, in the order of `kFactorSlots`.
  static constexpr std::size_t kFoldedFactors = 6;

  // Folds the output numbered `number` (counting every output ever pushed).
  void fold(const Json& output, std::uint64_t number);
  void forget_oldest(std::size_t count);
  // Before the output at `position` goes: its bytes when they stay charged
  // with it (attached, and someone else holds it), else 0.
  std::uint64_t leave_if_held(std::size_t position) const;

  RingDeque<KeptOutputRef> items_;
  SignalList signals_;
  // Outputs dropped from the front since the log began: with the position in
  // `items_`, the number of every output ever pushed.
  std::uint64_t dropped_ = 0;
  HealthDimensions factors_;
  // For each foldable factor, one more than the number of the output that set
  // it last; 0 while no kept output sets it.
  std::array<std::uint64_t, kFoldedFactors> setters_{};
  KeptCosts costs_;
};

}  // namespace morva::server
