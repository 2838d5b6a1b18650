// The turns of the batches on one lane (ingest/batch_runs.h). One runs at a
// time and the others are parked; the lane's thread goes to another when
// the one running waits for a session's lock or ends, and at the end of a
// slice when a batch newer to the lane waits. A newcomer (a batch of a few
// hundred events among them) has its first slices before the batches
// already there; among those, the oldest goes first and runs to its end. Batches run
// to their ends one after another spend less than by turns of a slice each
// (x0.79 the CPU a batch at 16 posters, `bench/cpu_cost.sh batch-cpu-16`),
// and fewer hold their answers half built at once; a wait for a lock still
// leaves the thread to the others, so batches that share sessions keep
// every lane busy.
//
// Threads: a lane's turns are used on its thread alone.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morva::server {

class LaneTurns : public std::enable_shared_from_this<LaneTurns> {
 public:
  class Turn;

  // A batch's place on the lane, from its first element there to its last.
  class Place {
   public:
    Place(std::shared_ptr<LaneTurns> lane, const boost::asio::any_io_executor& executor);
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Leaves the lane; the next batch goes on if none runs.
    ~Place();

    // Completes once it is this batch's turn: before its first element and
    // after every slice.
    boost::asio::awaitable<void> turn();
    boost::asio::awaitable<void> slice_ended();

   private:
    const std::shared_ptr<LaneTurns> lane_;
    // Shared with the lock waits that name it (base/wait_listener.h), which
    // may outlive the place.
    const std::shared_ptr<Turn> turn_;
  };

  // Batches on the lane now.
  std::size_t placed() const { return turns_.size(); }

 private:
  // The batch to run: the newcomer that had the fewest slices, else the
  // oldest; none waiting for a lock.
  Turn* next() const;
  bool one_runs() const;
  // Wakes the next batch when none runs.
  void hand_on();

  std::vector<Turn*> turns_;  // in order of arrival
};

}  // namespace morva::server
