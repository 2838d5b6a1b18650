#include "base/lane_threads.h"

#include "base/channels/wake_gate.h"
#include "base/run_loop.h"

namespace morva::server {

LaneThreads::LaneThreads(std::size_t count) {
  lanes_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      auto lane = std::make_unique<Lane>();
      boost::asio::io_context& loop = lane->loop;
      lane->thread = std::thread([&loop] { run_loop(loop, "Lane task failed"); });
      lanes_.push_back(std::move(lane));
    }
  } catch (...) {
    stop();
    throw;
  }
}

std::vector<boost::asio::any_io_executor> LaneThreads::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(lanes_.size());
  for (const auto& lane : lanes_) out.push_back(lane->loop.get_executor());
  return out;
}

void LaneThreads::stop() {
  for (const auto& lane : lanes_) {
    // Whatever it still runs ends at its next suspension; nothing waits for
    // a run the server no longer serves.
    lane->busy.reset();
    lane->loop.stop();
  }
  for (const auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
    // Its parked coroutines are destroyed now, while the loops they would
    // wake (the workers') still stand; none resumes here again.
    close_wakes(lane->loop);
  }
  lanes_.clear();
}

}  // namespace morva::server
