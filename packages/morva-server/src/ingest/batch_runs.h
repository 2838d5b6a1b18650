// The batches of one server: their turns, and the shutdown's wait for them.
//
// A batch may take thousands of pipeline passes, so only kBatchTurns run at
// once, each yielding its thread every few hundred elements (ingest/batch.cpp):
// single events, reads and health queued behind them wait for a slice, never
// for a batch. More turns than worker threads: a batch that waits for a
// session's lock (a save pass renders it) holds its turn meanwhile, and with
// a turn per thread the batches behind it waited too (`bench/ingest.sh REV`,
// its p99). The others wait for their turn in order of arrival, holding the
// body they came with (counted in the body and parse budgets, which bound
// how many wait). A batch whose client left before its turn is not begun
// (ingest/batch.h).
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

  // `answer_disk`: the disk budget of the batch answers (null: one of
  // kBatchAnswerDiskBytes).
  explicit BatchRuns(std::size_t turns = kBatchTurns, std::shared_ptr<AnswerBudget> answer_disk = nullptr);
  BatchRuns(const BatchRuns&) = delete;
  BatchRuns& operator=(const BatchRuns&) = delete;

  // Waits for a turn, in order of arrival; nullopt once closed (also for a
  // batch already waiting). Cancelled (operation_aborted), it leaves the
  // line and holds nothing.
  boost::asio::awaitable<std::optional<Running>> take_turn();
  // No batch begins from now on.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Completes once every batch that began before the call has ended.
  boost::asio::awaitable<void> began_ended();

  // Batches running now, and waiting for their turn (for tests).
  std::size_t running() const;
  std::size_t waiting() const;

  // The disk budget of the batch answers not yet sent.
  const std::shared_ptr<AnswerBudget>& answer_disk() const { return answer_disk_; }

 private:
  Running begin_locked();
  void end(std::uint64_t serial);

  const std::size_t turns_;
  const std::shared_ptr<AnswerBudget> answer_disk_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;  // guards what follows
  std::uint64_t next_serial_ = 0;
  std::set<std::uint64_t> running_;  // by serial, oldest first
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Notifier>> waiting_;  // by ticket, oldest first
  WakerList enders_;                                              // waiting in began_ended
};

}  // namespace morva::server
