// What an empty kept list costs: nothing on the heap. A session holds several
// kept lists (its events, prompts and three lists of findings, each with its
// costs), most of them empty in a session of a few events, and nothing caps
// the number of sessions; a start moves every loaded session more than once.
// So an empty list, made, moved, copied or assigned, allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "session/kept_events.h"
#include "session/kept_findings.h"
#include "session/kept_memory.h"
#include "session/kept_texts.h"
#include "session/observation_log.h"

// ---- Allocations counted while asked to ------------------------------------

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* counted_new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) throw std::bad_alloc();
  return block;
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }

namespace morva::server {
namespace {

template <class F>
std::size_t allocations_during(F&& run) {
  allocations = 0;
  counting = true;
  run();
  counting = false;
  return allocations.load();
}

template <class List>
class EmptyKeptList : public testing::Test {};
using KeptLists = testing::Types<KeptCosts, KeptEvents, KeptTexts, KeptFindings>;
TYPED_TEST_SUITE(EmptyKeptList, KeptLists);

TYPED_TEST(EmptyKeptList, HoldsNoHeapMadeMovedCopiedOrAssigned) {
  EXPECT_EQ(allocations_during([] {
              TypeParam list;
              TypeParam moved(std::move(list));
              TypeParam copied(moved);
              list = std::move(copied);
              copied = list;
              TypeParam other;
              other = std::move(moved);
            }),
            0u);
}

// The watcher outputs' log moves with its session but is never copied.
TEST(EmptyKeptList, AnOutputsLogHoldsNoHeapMadeOrMoved) {
  EXPECT_EQ(allocations_during([] {
              ObservationLog log;
              ObservationLog moved(std::move(log));
              ObservationLog other;
              other = std::move(moved);
            }),
            0u);
}

// The counter sees what the lists would allocate: one item is heap.
TEST(EmptyKeptList, TheCounterSeesAnItemStored) {
  KeptFindings findings;
  EXPECT_GT(allocations_during([&] { findings.push_back(Json::object({{"category", "loop"}})); }), 0u);
  KeptTexts texts;
  EXPECT_GT(allocations_during([&] { texts.push_back("a prompt"); }), 0u);
  ObservationLog outputs;
  EXPECT_GT(allocations_during([&] { outputs.push(Json::object({{"dimension", "cost"}}), 500); }), 0u);
}

}  // namespace
}  // namespace morva::server
