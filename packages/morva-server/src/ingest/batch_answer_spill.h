// Where a batch answer goes while its batch runs. Each element's summary
// quotes its pass's findings, and a pass re-reads every kept reference, so
// one 2 MiB batch can answer with hundreds of megabytes of distinct text
// (bench/findings_quotes.py); held whole, a few such posts at once would take
// the process down. A batch never waits for its client (every element is
// applied, then the answer goes), so an answer larger than what a batch may
// hold in memory (kBatchAnswerHeldBytes) goes to an unlinked temporary file,
// as web servers buffer a slow client's answer, and is sent from there at
// its client's pace: what it holds in memory is one frame.
//
// The files of all batch answers together stay within one disk budget
// (kBatchAnswerDiskBytes), taken as they grow. Who holds room must use it: a
// batch whose answer needs more makes room by ending the answers whose
// clients do not take them, those that took least first (http/answer_budget.h),
// each cut and its file emptied at once. Where even that leaves too little
// (or the disk is full), the batch still runs to its end and its answer ends
// cut, so that its client can tell it is not whole.
//
// Threads: filled by the batch's coroutine, then read by the one transport
// that sends it; a budget on any thread may end it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/answer_budget.h"
#include "http/http_message.h"

namespace morva::server {

// The most of its answer a batch holds in memory; past it the answer goes to
// a file. Ordinary batches answer far below it, from memory (50 events about
// 23 KB, a few hundred under 150 KB). Every running batch holds up to this
// at once: a 2 MB import of small events answers with 2.7 MB, and sixteen
// such answers held whole (at 4 MiB) raised the peak under sixteen
// importers by about 12% beside answers spilled past this, a frame at a
// time (`bench/cpu_cost.sh peak-16`).
inline constexpr std::size_t kBatchAnswerHeldBytes = 256 * 1024;

// The disk that batch answers not yet sent may take in all: ten clients that
// each posted a batch answered with 74 MB and read nothing hold 740 MB until
// their transport ends them, and room a client does not take is made over to
// a batch that needs it.
inline constexpr std::uint64_t kBatchAnswerDiskBytes = 2ULL * 1024 * 1024 * 1024;

// Disk room is taken in steps of this: one look at the budget per megabyte.
// Once an answer spilled, what follows is written a frame at a time
// (kAnswerFrameBytes): a batch holds no more of it than its transport will.
inline constexpr std::size_t kBatchAnswerSpillStep = 1024 * 1024;

class BatchAnswerSpill {
 public:
  // `disk`: the budget of the answer files (null: no bound, for tests).
  BatchAnswerSpill(std::size_t held_bytes, std::shared_ptr<AnswerBudget> disk);
  BatchAnswerSpill(const BatchAnswerSpill&) = delete;
  BatchAnswerSpill& operator=(const BatchAnswerSpill&) = delete;
  ~BatchAnswerSpill();

  // Takes what `text` holds (the answer's next bytes) to the file once the
  // answer is past what memory may hold, leaving `text` empty; else leaves it.
  void settle(std::string& text);
  bool spilled() const { return file_ != nullptr || lost_; }

  // The answer of a batch that spilled: `head`, what went to the file, then
  // `rest`, sent with its length; a body that ends cut when the answer could
  // not be kept whole.
  HttpResponse answer(std::string head, std::string rest);

 private:
  struct File;

  void write(std::string_view text);
  void lose();

  const std::size_t held_bytes_;
  const std::shared_ptr<AnswerBudget> disk_;
  std::shared_ptr<File> file_;  // null until the answer spills
  std::uint64_t size_ = 0;      // bytes in the file
  std::uint64_t taken_ = 0;     // disk room taken in `disk_`
  bool lost_ = false;           // some of the answer could not be kept
};

}  // namespace morva::server
