#include "session/observation_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "session/health_score.h"

namespace morva::server {

namespace {

// Every factor an output may set; the others stay neutral.
constexpr std::array<double HealthDimensions::*, 6> kFactorSlots{
    &HealthDimensions::token_efficiency, &HealthDimensions::latency,  &HealthDimensions::cost,
    &HealthDimensions::orchestration,    &HealthDimensions::security, &HealthDimensions::context_quality,
};

// What a kept output holds: its slot and heap, and its signal's copies of
// the texts detectors read.
std::uint64_t output_bytes(const Json& output, const Signal& signal) {
  std::uint64_t bytes = sizeof(Json) + sizeof(Signal) + heap_bytes(output) + signal.size() * sizeof(SignalMember);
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

void ObservationLog::push(Json output, std::size_t cap) {
  fold(output, dropped_ + items_.size());
  items_.push_back(std::move(output));
  signals_.open().refer_to(items_.back());
  signals_.commit();
  costs_.push_back(output_bytes(items_.back(), signals_.back()));
  if (items_.size() > cap) forget_oldest(items_.size() - cap);
}

void ObservationLog::assign(std::vector<Json> outputs) {
  items_.clear();
  // A fresh list: the old one's slots would keep the texts they copied.
  signals_ = SignalList();
  costs_.clear();
  dropped_ = 0;
  factors_ = neutral_factors();
  setters_.fill(0);
  for (Json& output : outputs) push(std::move(output), outputs.size());
}

void ObservationLog::fold(const Json& output, std::uint64_t number) {
  static_assert(kFactorSlots.size() == kFoldedFactors);
  double HealthDimensions::*set = fold_observation(factors_, output);
  if (set == nullptr) return;
  auto slot = std::find(kFactorSlots.begin(), kFactorSlots.end(), set);
  setters_[static_cast<std::size_t>(slot - kFactorSlots.begin())] = number + 1;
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
  signals_.drop_front(count);
  costs_.pop_front(count);
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
  dropped_ = kept_from;
}

}  // namespace morva::server
