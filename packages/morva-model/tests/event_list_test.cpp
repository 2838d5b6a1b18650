/*
 * Tests the helpers that turn a held list of agent events into JSON arrays. recent_events_to_json
 * walks the list from newest to oldest and stops after a limit, while events_to_json_list keeps
 * one entry per event in held order. The file also covers string_list_from_json and the value form
 * of HarnessRunResult. The builders make events whose "text" member carries their index, so order
 * can be read back from the output, plus one event whose conversion the cases expect to fail.
 */
#include "morva/model/event_list.h"

#include <gtest/gtest.h>

#include "morva/model/harness_run_result.h"

namespace morva {
namespace {

// The index becomes both the text, in decimal, and the timestamp's first field, so each event is
// told apart by its "text" member.
AgentEvent numbered(int i) {
  return events::OutputDelta{"a", std::to_string(i), Timestamp{i, 0}};
}

// A message with structured content: the cases below expect its to_json to fail, so the recent
// list drops it and the full list writes an empty object in its place.
AgentEvent unwritable() {
  return events::MessageSent{"u", {}, MessageContent{content::Structured{Json("x")}}, Timestamp{}};
}

// An entry without a "text" member reads as "?", whether it is an empty object or an event kind
// that has no text.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e.value("text", std::string("?")));
  return out;
}

// 250 events with limit 200: the newest, index 249, comes first, and the 200th entry is 249 - 199
// = 50; the first entry must equal the last event's own to_json.
TEST(RecentEvents, NewestFirstUpToTheLimit) {
  std::vector<AgentEvent> events;
  for (int i = 0; i < 250; ++i) events.push_back(numbered(i));
  Json list = recent_events_to_json(events, 200);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front()["text"], "249");
  EXPECT_EQ(list.back()["text"], "50");
  EXPECT_EQ(list.front(), *events.back().to_json());
}

TEST(RecentEvents, UnwritableEventsTakeAPlaceWithoutAppearing) {
  // "newest unwritable" with limit 2: the failed event uses up one of the two places, so only "2"
  // is written and "1" is never reached.
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    std::size_t limit;
    std::vector<std::string> texts;
  } cases[] = {
      {"newest unwritable", {numbered(1), numbered(2), unwritable()}, 2, {"2"}},
      {"middle unwritable", {numbered(1), unwritable(), numbered(3)}, 3, {"3", "1"}},
      {"limit 0", {numbered(1)}, 0, {}},
      {"empty list", {}, 200, {}},
      {"limit beyond the list", {numbered(1), numbered(2)}, 5, {"2", "1"}},
  };
  // Every result must be an array, even with limit 0 or an empty input.
  for (const auto& c : cases) {
    Json list = recent_events_to_json(c.events, c.limit);
    EXPECT_TRUE(list.is_array()) << c.name;
    EXPECT_EQ(texts_of(list), c.texts) << c.name;
  }
}

// Unlike the recent list, nothing is dropped: the output length equals the input length and the
// order is oldest first.
TEST(EventsList, OneEntryPerEventInHeldOrder) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    std::vector<std::string> texts;  // "?" marks an empty object
  } cases[] = {
      {"empty list", {}, {}},
      {"oldest first", {numbered(1), numbered(2), numbered(3)}, {"1", "2", "3"}},
      {"unwritable in the middle", {numbered(1), unwritable(), numbered(3)}, {"1", "?", "3"}},
      {"only unwritable", {unwritable(), unwritable()}, {"?", "?"}},
  };
  for (const auto& c : cases) {
    Json list = events_to_json_list(c.events);
    ASSERT_TRUE(list.is_array()) << c.name;
    ASSERT_EQ(list.size(), c.events.size()) << c.name;
    EXPECT_EQ(texts_of(list), c.texts) << c.name;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      Result<Json> own = c.events[i].to_json();
      // Each entry is the event's own value, or an empty object where its conversion failed.
      EXPECT_EQ(list[i], own ? *own : Json::object()) << c.name << " at " << i;
    }
  }
}

// Nested arrays are not flattened, values that are not strings are skipped, and input that is not
// an array gives an empty list.
TEST(StringList, KeepsOnlyTopLevelStrings) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> texts;
  } cases[] = {
      {"mixed", R"(["a", 1, null, ["b", "c"], "d", {"e": "f"}, true])", {"a", "d"}},
      {"empty string kept", R"(["", "x"])", {"", "x"}},
      {"empty array", "[]", {}},
      {"not an array", R"("a")", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_list_from_json(Json::parse(c.json)), c.texts) << c.name;
  }
}

// The compact form sorts keys, so the constructor order (observation, detection, intervention)
// differs from the printed order: run{"a",4,7,2,true} prints detection 7, intervention 2,
// observation 4.
TEST(HarnessRunResultJson, FiveMembersPrintedSorted) {
  HarnessRunResult zero{"py-agent", 0, 0, 0, false};
  EXPECT_EQ(to_json_compact(zero.to_json()),
            R"({"agent_id":"py-agent","detection_count":0,"intervention_count":0,"observation_count":0,"success":false})");
  HarnessRunResult run{"a", 4, 7, 2, true};
  EXPECT_EQ(to_json_compact(run.to_json()),
            R"({"agent_id":"a","detection_count":7,"intervention_count":2,"observation_count":4,"success":true})");
}

}  // namespace
}  // namespace morva
