// The batches of one server: their turns, their lanes, and the shutdown's
// wait for them.
//
// A batch may take thousands of pipeline passes, so only kBatchTurns run at
// once, and single events, reads and health never wait for a whole one: a
// batch gives way after every slice of its work (ingest/batch.cpp), and one
// that outlasts its first slice moves to a lane (below). More turns
// than worker threads: a batch that waits for a session's lock (a save pass
// renders it) holds its turn meanwhile, and with a turn per thread the
// batches behind it waited too (`bench/ingest.sh REV`, its p99). The others
// wait for their turn in order of arrival, holding the body they came with
// (counted in the body and parse budgets, which bound how many wait). A
// batch whose client left before its turn is not begun (ingest/batch.h).
//
// A batch starts among the workers at once. One that is still going after
// a slice of its work (ingest/batch.cpp) moves to a lane, a thread of its
// own (base/lane_threads.h), and stays there to its last element: the
// workers stay free for requests, the system shares the cores between them
// and the lanes, and the batch keeps its thread's caches and allocator arena
// instead of resuming on whichever worker comes free (which cost 1.04 to 1.10
// times the CPU, 1.3 times when sixteen yielded to each other,
// `bench/cpu_cost.sh batch-cpu`). A lane runs every batch placed on it, each
// in turns of its work (ingest/batch.cpp), and another whenever one waits
// for a session's lock: batches that share sessions keep every lane busy. A
// batch goes to the lane holding the fewest. So a batch's wait follows its
// work: a realistic one (50 events), or one of a few hundred small events,
// ends within its first slice among the workers and never waits for whole
// imports.
//
// Once begun, a batch runs to its last element whatever becomes of its
// request, so that it is never left half applied, and the save after Ctrl+C
// waits for every batch that began before it. From the Ctrl+C on (`close`) no batch begins: those
// waiting are refused with nothing applied, so every batch is in the save
// whole or not at all. A batch never waits for its client (its answer is
// written after its last element, ingest/batch_answer_spill.h), so what is
// waited for is the store's work of at most `turns` batches.
//
// Threads: any; what it guards is under its own mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channels/waker.h"
#include "http/answer_budget.h"

namespace morva::server {

class Notifier;

// The batches that run at once: more than the worker threads of any usual
// machine, so that one waiting for a session's lock holds back no other, and
// few beside what may wait (thousands of batches posted by clients that
// left, `bench/batches.sh abandoned-batches`): a running batch keeps its
// parsed elements until its last one, also when its request is gone.
inline constexpr std::size_t kBatchTurns = 16;

class BatchRuns : public std::enable_shared_from_this<BatchRuns> {
 public:
  // Held by a batch from its start to its last element: its turn.
  using Running = std::shared_ptr<void>;

  // Held by a batch from its move to a lane to its last element.
  struct Lane {
    std::shared_ptr<void> held;
    // The lane's thread, where the batch's remaining elements run.
    boost::asio::any_io_executor thread;
    // How many batches the lane runs now, this one among them.
    const std::atomic<std::size_t>* placed = nullptr;

    // Whether another batch waits for this lane's thread when this one ends
    // a slice.
    bool shared() const { return placed->load(std::memory_order_relaxed) > 1; }
  };

  // `answer_disk`: the disk budget of the batch answers (null: one of
  // kBatchAnswerDiskBytes); `lane_threads`: each lane's thread, or none:
  // then every batch runs among the workers to its end, by slices.
  explicit BatchRuns(std::size_t turns = kBatchTurns, std::shared_ptr<AnswerBudget> answer_disk = nullptr,
                     std::vector<boost::asio::any_io_executor> lane_threads = {});
  BatchRuns(const BatchRuns&) = delete;
  BatchRuns& operator=(const BatchRuns&) = delete;

  // Waits for a turn, in order of arrival; nullopt once closed (also for a
  // batch already waiting). Cancelled (operation_aborted), it leaves the
  // line and holds nothing.
  boost::asio::awaitable<std::optional<Running>> take_turn();
  // A place on the lane that holds the fewest batches now, never waited
  // for; nullopt without lane threads.
  std::optional<Lane> place_on_lane();
  // No batch begins from now on.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Completes once every batch that began before the call has ended.
  boost::asio::awaitable<void> began_ended();

  // Batches running now, and waiting for their turn (for tests).
  std::size_t running() const;
  std::size_t waiting() const;
  // Batches placed on a lane now (for tests).
  std::size_t in_lanes() const;

  // The disk budget of the batch answers not yet sent.
  const std::shared_ptr<AnswerBudget>& answer_disk() const { return answer_disk_; }

 private:
  // Coroutines waiting for a turn, oldest first.
  struct Line {
    std::uint64_t next_ticket = 0;
    std::map<std::uint64_t, std::shared_ptr<Notifier>> waiting;  // by ticket
  };

  Running begin_locked();
  void end(std::uint64_t serial);
  // Waits first in `line` until `grant` (called under mutex_ while nobody
  // is ahead) gives what it waits for, or `refused` (under mutex_) holds:
  // then nullopt.
  template <class Grant, class Refused>
  boost::asio::awaitable<std::optional<std::shared_ptr<void>>> wait_in_line(Line& line, Grant grant,
                                                                           Refused refused);

  const std::size_t turns_;
  const std::vector<boost::asio::any_io_executor> lane_threads_;
  // Batches on each lane now, by lane number: raised under mutex_ (the
  // choice of a lane), lowered by a batch as it ends, read by a batch at the
  // end of each slice.
  const std::unique_ptr<std::atomic<std::size_t>[]> placed_;
  const std::shared_ptr<AnswerBudget> answer_disk_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;  // guards what follows
  std::uint64_t next_serial_ = 0;
  std::set<std::uint64_t> running_;  // by serial, oldest first
  Line turn_line_;
  WakerList enders_;  // waiting in began_ended
};

}  // namespace morva::server
