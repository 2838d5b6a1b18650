// Heap the process freed goes back to the system by one rule, whoever freed
// it: kept events dropped or deleted, connections and their buffers closed,
// answers written, live frames released. glibc's allocator keeps what a
// thread freed in that thread's arena for reuse and gives back only the top
// of each heap, so a burst of clients leaves the resident set where the
// burst took it, for as long as the process runs.
//
// The rule: one task (return_memory_loop, session/store.h) looks every
// kMemoryReturnInterval (or less often, see kMemoryReturnPace) at the bytes
// the allocator holds free; when they
// grew by kFreeHeapReturnBytes since the lowest reading since the last
// return, or an account counted that much freed (KeptMemory), the heap is
// handed back (malloc_trim: it walks every arena, so never on a request's
// path). Chosen against allocator settings by measurement
// (bench/memory_bound.sh, scenario "freed": 4,000 connections of a 64 KiB
// head, +835 MiB, then closed): 30 s later the resident set is +21 MiB above
// idle with this rule, and +832 to +835 MiB with the kept accounts' count
// alone, with glibc.malloc.arena_max=2, or with trim_threshold 1 MiB and
// mmap_threshold 256 KiB: what connections free lies in the middle of the
// arenas, where only a trim reaches it.
//
// Threads: return_free_heap from any thread; a FreeHeapWatch belongs to the
// one task that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace morva::server {

// Free heap handed back once it grew this much: below it, what the allocator
// keeps for reuse is small beside the server's budgets (the live account
// alone is 128 MiB), and a walk of every arena each time a few MiB were freed
// would cost more than it gains.
inline constexpr std::uint64_t kFreeHeapReturnBytes = 32ull * 1024 * 1024;

// A look at the allocator's free heap walks its free lists, holding one
// arena's lock at a time: some milliseconds in the server under a burst of
// large events, over 100 ms for a heap cut into 400,000 free pieces (glibc
// 2.36). The next look waits at least this many times as long as the last
// took, so looking costs at most 1% of one thread however cut up the heap.
// A return itself is not paced: called for, it frees memory now (100 to
// 150 ms a return under that burst, off the request path), and under a
// stream of large events each second it waits adds to the peak
// (bench/memory_bound.sh, stalled subscribers: a peak of +1.46 GiB with
// returns paced the same way, +0.99 and +1.34 GiB in two runs without; the
// resident set stood at +1.45 GiB once posting ended, against +0.6 GiB).
inline constexpr int kMemoryReturnPace = 100;

// Hands the heap the allocator holds free back to the system; false where
// the allocator offers no way to.
bool return_free_heap();

// The bytes the allocator holds free now (glibc: every arena's free chunks,
// mapped or not); 0 where it cannot tell.
std::uint64_t allocator_free_bytes();

// The rule's memory: when free heap grew enough to be worth a return.
class FreeHeapWatch {
 public:
  explicit FreeHeapWatch(std::function<std::uint64_t()> read_free = allocator_free_bytes,
                         std::uint64_t threshold = kFreeHeapReturnBytes)
      : read_free_(std::move(read_free)), threshold_(threshold) {}

  // Reads the allocator: true when what it holds free grew by the threshold
  // since the lowest reading since the last return. The floor follows the
  // readings down: free heap reused and freed again between two looks counts
  // from the lowest look, not from the last return.
  bool due() {
    const std::uint64_t now = read_free_();
    if (!floor_ || now < *floor_) floor_ = now;
    last_ = now;
    return now - *floor_ >= threshold_;
  }
  // After a return: what is free now lies unmapped, and only growth beyond
  // it counts. (A trimmed arena still lists its free chunks.)
  void returned() { floor_ = last_; }

 private:
  std::function<std::uint64_t()> read_free_;
  std::uint64_t threshold_;
  std::optional<std::uint64_t> floor_;
  std::uint64_t last_ = 0;
};

}  // namespace morva::server
