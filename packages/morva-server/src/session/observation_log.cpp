#include "session/observation_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/heap_chunk.h"
#include "session/health_score.h"
#include "session/left_behind.h"

namespace morva::server {

namespace {

// Every factor an output may set; the others stay neutral.
constexpr std::array<double HealthDimensions::*, 6> kFactorSlots{
    &HealthDimensions::token_efficiency, &HealthDimensions::latency,  &HealthDimensions::cost,
    &HealthDimensions::orchestration,    &HealthDimensions::security, &HealthDimensions::context_quality,
};

// An output as the log stores it: the value every pointer shows, and the
// charge the log leaves with it when it drops it while others hold it. A
// KeptOutputRef points to the value part of the one shared object, so the
// charge goes with the last pointer of either kind.
struct KeptOutput final : Json {
  explicit KeptOutput(Json value) : Json(std::move(value)) {}
  LeftBehind left;
};

// Every output of a log was made by push, so its value is part of a
// KeptOutput.
const LeftBehind& left_of(const KeptOutputRef& output) { return static_cast<const KeptOutput&>(*output).left; }

// What make_shared adds beside the output in its one allocation: the
// control block's two counts and its table pointer.
constexpr std::uint64_t kSharedOutputOverhead = 16;

// What the shared output holds: what stays charged with it once the log
// dropped it while others hold it (its signal goes with the log's place).
std::uint64_t shared_output_bytes(const Json& output) {
  return heap_chunk(sizeof(KeptOutput) + kSharedOutputOverhead) + heap_bytes(output);
}

// What a kept output holds: its place in the log, the shared output, and
// its signal with the signal's copies of the texts detectors read.
std::uint64_t output_bytes(const Json& output, const Signal& signal) {
  std::uint64_t bytes = sizeof(KeptOutputRef) + shared_output_bytes(output) + sizeof(Signal) +
                        signal.size() * sizeof(SignalMember);
  for (const SignalMember& member : signal) {
    if (const std::string* text = member.value.text()) bytes += heap_bytes(*text);
  }
  return bytes;
}

}  // namespace

ObservationLog::ObservationLog() : factors_(neutral_factors()) {}

ObservationLog::ObservationLog(std::initializer_list<Json> outputs) : ObservationLog() {
  assign(std::vector<Json>(outputs));
}

ObservationLog& ObservationLog::operator=(ObservationLog&& other) noexcept {
  if (this == &other) return *this;
  clear();
  items_.swap(other.items_);
  signals_ = std::move(other.signals_);
  dropped_ = other.dropped_;
  factors_ = other.factors_;
  setters_ = other.setters_;
  costs_ = std::move(other.costs_);
  // What the other side received of this one is nothing: it starts afresh.
  other.signals_ = SignalList();
  other.dropped_ = 0;
  other.factors_ = neutral_factors();
  other.setters_.fill(0);
  return *this;
}

ObservationLog::~ObservationLog() {
  if (charge()) clear();
}

void ObservationLog::push(Json output, std::size_t cap) {
  fold(output, dropped_ + items_.size());
  items_.push_back(std::make_shared<const KeptOutput>(std::move(output)));
  signals_.open().refer_to(*items_.back());
  signals_.commit();
  costs_.push_back(output_bytes(*items_.back(), signals_.back()));
  if (items_.size() > cap) forget_oldest(items_.size() - cap);
}

void ObservationLog::assign(std::vector<Json> outputs) {
  clear();
  for (Json& output : outputs) push(std::move(output), outputs.size());
}

void ObservationLog::clear() {
  std::uint64_t left = 0;
  if (charge()) {
    for (std::size_t i = 0; i < items_.size(); ++i) left += leave_if_held(i);
  }
  // A fresh list: the old one's slots would keep the texts they copied.
  signals_ = SignalList();
  items_.clear();
  costs_.clear(left);
  dropped_ = 0;
  factors_ = neutral_factors();
  setters_.fill(0);
}

void ObservationLog::fold(const Json& output, std::uint64_t number) {
  static_assert(kFactorSlots.size() == kFoldedFactors);
  double HealthDimensions::*set = fold_observation(factors_, output);
  if (set == nullptr) return;
  auto slot = std::find(kFactorSlots.begin(), kFactorSlots.end(), set);
  setters_[static_cast<std::size_t>(slot - kFactorSlots.begin())] = number + 1;
}

std::uint64_t ObservationLog::leave_if_held(std::size_t position) const {
  const KeptOutputRef& output = items_[position];
  const long holders = output.use_count();
  // The common case, an output no answer holds, walks nothing.
  if (holders == 1 || !charge()) return 0;
  return left_of(output).leave_on_drop(holders, charge(), shared_output_bytes(*output));
}

void ObservationLog::forget_oldest(std::size_t count) {
  static const HealthDimensions kNeutral = neutral_factors();
  const std::uint64_t kept_from = dropped_ + count;  // the number of the oldest output kept
  for (std::size_t i = 0; i < kFoldedFactors; ++i) {
    if (setters_[i] != 0 && setters_[i] - 1 < kept_from) {
      factors_.*kFactorSlots[i] = kNeutral.*kFactorSlots[i];
      setters_[i] = 0;
    }
  }
  std::uint64_t left = 0;
  for (std::size_t i = 0; i < count; ++i) left += leave_if_held(i);
  signals_.drop_front(count);
  costs_.pop_front(count, left);
  for (std::size_t i = 0; i < count; ++i) items_.pop_front();
  dropped_ = kept_from;
}

}  // namespace morva::server
