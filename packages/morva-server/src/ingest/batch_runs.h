// The batches running on one server, so that the shutdown save finds each
// of them applied whole. A batch's answer names how many events it ingests
// before its pipeline, so it must then ingest them all: a batch runs to its
// last element whatever its client does (ingest/batch.h), and the save
// after Ctrl+C waits for every batch that began before it. Such a wait is
// short: a batch holds at most kMaxBatchEvents elements, and from the
// Ctrl+C on no batch waits for a client that is behind its answer
// (ingest/batch_answer_stream.h), so what is waited for is the store's work.
//
// Threads: any; what it guards is under its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/channels/waker.h"

namespace morva::server {

class BatchRuns : public std::enable_shared_from_this<BatchRuns> {
 public:
  // Held by a batch from its start to its last element.
  using Running = std::shared_ptr<void>;

  // A batch begins; `woken` is told when batches stop waiting for clients.
  Running begin(std::shared_ptr<Waker> woken);
  // From now on no batch waits for its client: one that is behind its
  // answer has it cut and runs on. Wakes every running batch.
  void stop_waiting();
  bool waiting_stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Completes once every batch that began before the call has ended.
  boost::asio::awaitable<void> began_ended();
  // Batches running now (for tests).
  std::size_t running() const;

 private:
  void end(std::uint64_t serial);

  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;  // guards what follows
  std::uint64_t next_serial_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Waker>> running_;  // by serial, oldest first
  WakerList enders_;                                         // waiting in began_ended
};

}  // namespace morva::server
