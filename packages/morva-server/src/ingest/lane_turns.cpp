#include "ingest/lane_turns.h"

#include <algorithm>
#include <utility>

#include "base/channels/async.h"
#include "base/wait_listener.h"

namespace morva::server {

namespace {

// A batch is new to its lane for this many slices (about 80 ms of work, some
// hundreds of events): until then, those that had fewer go first. Past
// them, the oldest goes first, to its end.
constexpr unsigned kNewcomerSlices = 4;

}  // namespace

class LaneTurns::Turn final : public WaitListener {
 public:
  Turn(LaneTurns& lane, const boost::asio::any_io_executor& executor) : lane(&lane), wake(executor) {}

  void waits() override {
    if (!lane) return;
    blocked = true;
    lane->hand_on();
  }
  void goes_on() override { blocked = false; }

  // Null once the batch left.
  LaneTurns* lane;
  Notifier wake;
  unsigned slices = 0;
  bool parked = false;
  // Waiting for a lock, as far as the lock told. A parked batch is not.
  bool blocked = false;
};

LaneTurns::Turn* LaneTurns::next() const {
  const auto rank = [](const Turn* turn) { return std::min(turn->slices, kNewcomerSlices); };
  Turn* first = nullptr;
  for (Turn* turn : turns_) {
    if (turn->blocked && !turn->parked) continue;
    // Of equal rank, the one that came first.
    if (!first || rank(turn) < rank(first)) first = turn;
  }
  return first;
}

bool LaneTurns::one_runs() const {
  return std::any_of(turns_.begin(), turns_.end(), [](const Turn* turn) { return !turn->parked && !turn->blocked; });
}

void LaneTurns::hand_on() {
  if (one_runs()) return;
  if (Turn* next_turn = next(); next_turn && next_turn->parked) {
    next_turn->parked = false;
    next_turn->wake.wake();
  }
}

LaneTurns::Place::Place(std::shared_ptr<LaneTurns> lane, const boost::asio::any_io_executor& executor)
    : lane_(std::move(lane)), turn_(std::make_shared<Turn>(*lane_, executor)) {
  lane_->turns_.push_back(turn_.get());
}

LaneTurns::Place::~Place() {
  std::erase(lane_->turns_, turn_.get());
  turn_->lane = nullptr;
  if (current_wait_listener() == turn_) set_current_wait_listener(nullptr);
  lane_->hand_on();
}

boost::asio::awaitable<void> LaneTurns::Place::turn() {
  Turn& self = *turn_;
  self.blocked = false;
  for (;;) {
    Turn* next_turn = lane_->next();
    if (next_turn == &self) break;
    self.parked = true;
    if (next_turn->parked) {
      next_turn->parked = false;
      next_turn->wake.wake();
    }
    while (self.parked) co_await self.wake.wait();
  }
  set_current_wait_listener(turn_);
}

boost::asio::awaitable<void> LaneTurns::Place::slice_ended() {
  ++turn_->slices;
  co_await turn();
}

}  // namespace morva::server
