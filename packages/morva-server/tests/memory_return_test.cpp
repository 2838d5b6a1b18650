#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory_return.h"

namespace morva::server {
namespace {

// The allocator's free heap as successive looks read it (MiB), and which
// looks find a return due; a return is made whenever one is.
TEST(FreeHeapWatch, AReturnIsDueOnceFreeHeapGrewByTheThresholdSinceItsLowestSinceTheLastOne) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> free_mib;
    std::string due;  // one letter a look: 'r' a return, '.' none
  };
  const Case cases[] = {
      {"the first look is the floor", {500}, "."},
      {"growth under the threshold is left", {10, 20, 41}, "..."},
      {"growth of the threshold is returned", {10, 42}, ".r"},
      {"after a return only new growth counts, though the arenas still list it", {10, 42, 42, 60, 74}, ".r..r"},
      {"heap reused then freed again counts from the lowest look",
       {100, 40, 60, 72}, "...r"},
      {"a fall alone is never due", {100, 20, 5}, "..."},
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  for (const auto& c : cases) {
    std::size_t look = 0;
    FreeHeapWatch watch([&] { return c.free_mib[look] * kMiB; }, 32 * kMiB);
    std::string due;
    for (look = 0; look < c.free_mib.size(); ++look) {
      const bool now = watch.due();
      if (now) watch.returned();
      due += now ? 'r' : '.';
    }
    EXPECT_EQ(due, c.due) << c.name;
  }
}

// The process's own allocator: freeing a large block shows as free heap, and
// handing it back leaves the figure readable (glibc only; elsewhere both are 0
// and false).
TEST(FreeHeapWatch, TheAllocatorsFreeHeapGrowsWhenBlocksAreFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps free blocks of its own, which glibc does not see";
#elif defined(__GLIBC__)
  // Many medium blocks, below the mapping threshold, so they stay in the
  // heap, each followed by a small one that stays: freed, they cannot merge
  // into the heap's top, which the allocator would give back by itself.
  std::vector<std::vector<char>*> blocks;
  std::vector<std::vector<char>*> pins;
  for (int i = 0; i < 512; ++i) {
    blocks.push_back(new std::vector<char>(64 * 1024, 'x'));
    pins.push_back(new std::vector<char>(64, 'p'));
  }
  const std::uint64_t before = allocator_free_bytes();
  for (auto* block : blocks) delete block;
  const std::uint64_t after = allocator_free_bytes();
  EXPECT_GE(after, before + 16u * 1024 * 1024);
  EXPECT_TRUE(return_free_heap());
  for (auto* pin : pins) delete pin;
#else
  EXPECT_FALSE(return_free_heap());
#endif
}

}  // namespace
}  // namespace morva::server
