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
// read again on every detection pass. The outputs live in a deque, whose
// elements stay in place while the ends change, so the signals can refer to
// them.
//
// Each output carries a cost (session/kept_memory.h): what it and its signal
// hold, which the store's memory budget counts with the session's events and
// drops, oldest first, through pop_front as the cap drops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

#include "morva/model/health_score.h"
#include "morva/model/json.h"
#include "morva/model/signal.h"
#include "session/kept_memory.h"

namespace morva::server {

class ObservationLog {
 public:
  ObservationLog();
  // Holds `outputs` as if pushed one by one without a cap.
  ObservationLog(std::initializer_list<Json> outputs);

  // Appends `output`, then drops the oldest outputs until at most `cap` remain.
  void push(Json output, std::size_t cap);
  void assign(std::vector<Json> outputs);
  void clear() { assign({}); }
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

  const std::deque<Json>& items() const { return items_; }
  // The kept outputs as the detectors read them, in the same order.
  const SignalList& signals() const { return signals_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // The nine health factors of the kept outputs; the three optional
  // dimensions absent.
  const HealthDimensions& factors() const { return factors_; }

 private:
  // The dimensions an output can set, in the order of `kFactorSlots`.
  static constexpr std::size_t kFoldedFactors = 6;

  // Folds the output numbered `number` (counting every output ever pushed).
  void fold(const Json& output, std::uint64_t number);
  void forget_oldest(std::size_t count);

  std::deque<Json> items_;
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
