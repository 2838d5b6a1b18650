/*
 * Checks the bounded event history: publishing past its 500-event bound drops the oldest events.
 * The walk by for_each, the walk by position and history() must all give the survivors oldest
 * first. A second test shows that publish keeps its own copy of an event.
 */
#include "morva/harness/event_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva {
namespace {

AgentEvent numbered(int n) {
  return events::ThinkingDelta{"a", std::to_string(n), Timestamp{n, 0}};
}
std::vector<std::string> texts(const EventBus& bus) {
  std::vector<std::string> out;
  bus.for_each([&](const AgentEvent& e) { out.push_back(e.get_if<events::ThinkingDelta>()->text); });
  return out;
}
std::vector<std::string> range(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back(std::to_string(n));
  return out;
}

TEST(EventBus, KeepsTheMostRecentEventsOldestFirst) {
  struct Case {
    int published;
    int first_kept;
  };
  // Under, at and just over the bound, and several times around the ring.
  const Case cases[] = {{0, 1}, {1, 1}, {499, 1}, {500, 1}, {501, 2}, {999, 500}, {1234, 735}};
  for (const Case& c : cases) {
    EventBus bus;
    for (int n = 1; n <= c.published; ++n) bus.publish(numbered(n));
    // The survivors are the last 500 numbers: 1234 published keeps 1234 - 500 + 1 = 735 through
    // 1234, and 0 published gives range(1, 0), which is empty.
    const std::vector<std::string> want = range(c.first_kept, c.published);
    EXPECT_EQ(bus.max_history(), 500u);
    EXPECT_EQ(texts(bus), want) << c.published << " published";
    std::vector<std::string> indexed;
    for (std::size_t i = 0; i < bus.size(); ++i)
      indexed.push_back(bus[i].get_if<events::ThinkingDelta>()->text);
    EXPECT_EQ(indexed, want) << c.published << " published, by position";
    EXPECT_EQ(bus.history().size(), want.size()) << c.published;
  }
}

TEST(EventBus, StoresItsOwnCopy) {
  EventBus bus;
  AgentEvent event = events::ToolCallStart{"a", "t", Json{{"q", "one"}}, Timestamp{}};
  bus.publish(event);
  // Changing the caller's event after publish must leave the stored one as it was.
  std::get<events::ToolCallStart>(event.value).args["q"] = "two";
  std::get<events::ToolCallStart>(event.value).tool = "changed";
  const auto* kept = bus[0].get_if<events::ToolCallStart>();
  EXPECT_EQ(kept->args, (Json{{"q", "one"}}));
  EXPECT_EQ(kept->tool, "t");
}

}  // namespace
}  // namespace morva
