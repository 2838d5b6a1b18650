// A large event's shared text, as the readers of a trail write it: the bytes
// of the event's compact JSON, written into room of about its size. Eight
// readers of a trail of 1.9 MB events render each a few hundred times, and a
// text grown from nothing and shrunk to fit took a dozen fresh blocks each
// time, most of the read's CPU spent faulting their pages in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "morva/model/json.h"
#include "session/kept_events.h"
#include "views/event_texts.h"

namespace {

// Blocks of at least this size allocated while `counting` is set.
constexpr std::size_t kLargeBlock = 64 * 1024;
std::atomic<bool> counting{false};
std::atomic<int> large_blocks{0};

}  // namespace

// Every allocation of this test program, counted when large.
void* operator new(std::size_t bytes) {
  if (counting.load(std::memory_order_relaxed) && bytes >= kLargeBlock) large_blocks.fetch_add(1);
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace morva::server {
namespace {

constexpr Timestamp kAt{1767225600, 0};

AgentEvent command_event(std::string command) {
  return events::ToolCallStart{"root", "Bash", Json::object({{"command", std::move(command)}}), kAt};
}
AgentEvent result_event(std::string output) {
  return events::ToolCallEnd{"root", "Bash", ToolResult{std::move(output), false, 12, 3}, kAt};
}

std::string compact(const AgentEvent& event) {
  std::string out;
  append_event_json(out, event);
  return out;
}

TEST(EventTexts, ALargeEventIsWrittenOnceIntoRoomOfItsSize) {
  struct Case {
    std::string name;
    AgentEvent event;
  };
  const std::vector<Case> cases = {
      {"a 1.9 MB command", command_event(std::string(1'900'000, 'x'))},
      {"a 400 kB tool output", result_event(std::string(400'000, 'o'))},
      {"a 70 kB command, just past the shared size", command_event(std::string(70'000, 'c'))},
  };
  for (const Case& c : cases) {
    KeptEvents kept{c.event};
    const std::string expected = compact(c.event);
    large_blocks = 0;
    counting = true;
    const SharedText text = shared_event_text(kept.entry(0), kept.bytes(0));
    counting = false;
    EXPECT_EQ(*text, expected) << c.name;
    // The event's JSON value (its long string copied) and the text itself.
    EXPECT_LE(large_blocks.load(), 2) << c.name;
    EXPECT_LE(text->capacity() - text->size(), text->size() / 8) << c.name;
  }
}

TEST(EventTexts, ATextThatOutgrowsItsEstimateIsWholeAndKeepsLittleSpareRoom) {
  // Escapes double a text past what its event was estimated to hold, and an
  // event of many small members is estimated well above its text.
  Json many = Json::object();
  for (int i = 0; i < 20'000; ++i) many["k" + std::to_string(i)] = i;
  const std::vector<AgentEvent> events = {
      command_event(std::string(200'000, '"')),
      command_event(std::string(100'000, '\x01')),
      events::ToolCallStart{"root", "Bash", many, kAt},
  };
  for (const AgentEvent& event : events) {
    KeptEvents kept{event};
    const SharedText text = shared_event_text(kept.entry(0), kept.bytes(0));
    EXPECT_EQ(*text, compact(event));
    EXPECT_LE(text->capacity() - text->size(), text->size() / 8);
  }
}

}  // namespace
}  // namespace morva::server
