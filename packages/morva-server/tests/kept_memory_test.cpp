// The one bound on what kept events hold in memory: the estimate each event
// is charged, which events go past the budget and in what order, and the
// account following sessions as they are replaced and deleted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/run_to_completion.h"
#include "ingest_server.h"
#include "session/kept_memory.h"
#include "session/session_lists.h"
#include "session/store.h"
#include "temp_home.h"

namespace morva::server {
namespace {

Json empty_arrays(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(Json::array());
  return list;
}

AgentEvent call(const std::string& tool, Json args) {
  return AgentEvent(events::ToolCallStart{"root", tool, std::move(args), Timestamp::from_civil(2026, 1, 2, 3, 4, 5, 0)});
}

// ---- the estimate -----------------------------------------------------------

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Parsed as clients post them, the shapes that cost the most per byte of
// text and the plain ones: the estimate must follow what malloc really hands
// out, or the budget bounds nothing.
TEST(KeptMemoryEstimate, FollowsTheAllocatorOnParsedDocuments) {
  auto repeat = [](const std::string& item, std::size_t count, const char* open, const char* close) {
    std::string text = open;
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + close;
  };
  std::string objects = "{";
  for (int i = 0; i < 20'000; ++i) objects += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{}";
  objects += "}";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty arrays", repeat("[]", 200'000, "[", "]")},
      {"empty objects by key", objects},
      {"short strings", repeat("\"abcdefghijklmnopqrstuvwxyz\"", 50'000, "[", "]")},
      {"one long string", "\"" + std::string(1 << 20, 'x') + "\""},
      {"numbers", repeat("12345", 100'000, "[", "]")},
      {"nested objects", repeat("{\"a\":[1,{\"b\":\"cccccccccccccccccccc\"}]}", 20'000, "[", "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = heap_in_use();
    const std::optional<Json> value = parse_json(c.text);
    const std::uint64_t after = heap_in_use();
    ASSERT_TRUE(value);
    const double measured = static_cast<double>(after - before);
    const double estimated = static_cast<double>(heap_bytes(*value));
    EXPECT_GT(estimated, measured * 0.85) << measured;
    EXPECT_LT(estimated, measured * 1.15) << measured;
  }
}
#endif

TEST(KeptMemoryEstimate, ChargesAnEventWithWhatItsArgumentsHold) {
  AgentEvent event = call("Bash", empty_arrays(10'000));
  const std::uint64_t args = heap_bytes(event.get_if<events::ToolCallStart>()->args);
  KeptEvents kept;
  kept.push_back(std::move(event), std::string(300, 'h'));
  EXPECT_EQ(kept.bytes(), sizeof(KeptEvent) + args + heap_bytes(std::string(300, 'h')));
  // Each element is a slot and a vector of its own: far more than its 3 bytes of text.
  EXPECT_GT(args, 10'000u * 40);
}

// ---- which events go ----------------------------------------------------------

// The smallest budget whose target (budget less its slack) still holds
// `bytes`: dropping starts above the budget and ends at the target, so the
// store must hold more than 16/15 of `bytes` for any to go.
std::uint64_t budget_holding(std::uint64_t bytes) {
  std::uint64_t budget = bytes;
  while (KeptMemory(budget).trim_target() < bytes) ++budget;
  return budget;
}

std::uint64_t one_event_bytes() {
  KeptEvents kept;
  kept.push_back(call("Read", empty_arrays(8)));
  return kept.bytes();
}

// Sessions filled by ingest's own append in the order `fill` names them,
// one event each time, all of one size.
void fill(const SessionStore& store, const std::vector<std::string>& order) {
  for (const std::string& id : order) {
    if (!store.find(id)) store.put(Session::create(id, "task", "agent", "default"));
    auto session = store.find(id)->write_blocking();
    store_event(*session, call("Read", empty_arrays(8)), std::nullopt);
    session->event_count += 1;
  }
}

std::vector<std::string> times(const std::string& id, std::size_t count) { return std::vector<std::string>(count, id); }

std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Kept {
  std::size_t events;
  std::uint64_t first_serial;
};

Kept kept_of(const SessionStore& store, const std::string& id) {
  auto session = store.find(id)->read_blocking();
  return {session->events.size(), session->events.empty() ? 0 : session->events.serial(0)};
}

TEST(KeptEventBudget, DropsBeyondEverySessionsFileFirstThenTheOldest) {
  // "old" was filled first, then "mid", then "new": 1,000 events, 400 of
  // them beyond a session's newest 200 (old 200, mid 100, new 100).
  const std::vector<std::string> order = then(then(times("old", 400), times("mid", 300)), times("new", 300));
  struct Case {
    const char* name;
    std::size_t dropped;
    std::size_t old_kept, mid_kept, new_kept;
  };
  const Case cases[] = {
      {"within the oldest session's spare events", 100, 300, 300, 300},
      {"across sessions, oldest spare first", 250, 200, 250, 300},
      {"every spare event, then the oldest of all", 450, 150, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t event = one_event_bytes();
    SessionStore store(budget_holding((order.size() - c.dropped) * event));
    fill(store, order);
    EXPECT_EQ(store.kept_memory().held(), order.size() * event);
    run_to_completion(store.keep_events_within_budget());
    EXPECT_EQ(kept_of(store, "old").events, c.old_kept);
    EXPECT_EQ(kept_of(store, "mid").events, c.mid_kept);
    EXPECT_EQ(kept_of(store, "new").events, c.new_kept);
    EXPECT_EQ(store.kept_memory().held(), (order.size() - c.dropped) * event);
    // Counters count every event stored, dropped or not.
    EXPECT_EQ(store.find("new")->read_blocking()->event_count, 300u);
  }
}

TEST(KeptEventBudget, InterleavedSessionsLoseTheirOldestEventsInStoreOrder) {
  // a b a b ... : the oldest spare events alternate between the two.
  std::vector<std::string> order;
  for (int i = 0; i < 260; ++i) {
    order.push_back("a");
    order.push_back("b");
  }
  const std::uint64_t event = one_event_bytes();
  SessionStore store(budget_holding((order.size() - 41) * event));
  fill(store, order);
  run_to_completion(store.keep_events_within_budget());
  const Kept a = kept_of(store, "a");
  const Kept b = kept_of(store, "b");
  EXPECT_EQ(a.events, 260u - 21);
  EXPECT_EQ(b.events, 260u - 20);
  // What is left of each starts where the other's left off.
  EXPECT_LT(b.first_serial, a.first_serial);
}

TEST(KeptEventBudget, StaysInPlaceUnderItsBudget) {
  const std::uint64_t event = one_event_bytes();
  SessionStore store(300 * event);
  fill(store, times("s", 300));
  run_to_completion(store.keep_events_within_budget());
  EXPECT_EQ(kept_of(store, "s").events, 300u);
}

TEST(KeptEventBudget, KeepsTheLoopRunsOfWhatItLeaves) {
  // Calls of one tool, four at a time, then another tool: the runs the loop
  // rule reads must still start at kept events after the oldest go.
  const std::uint64_t event = one_event_bytes();
  SessionStore store(budget_holding(250 * event));
  store.put(Session::create("s", "task", "agent", "default"));
  {
    auto session = store.find("s")->write_blocking();
    for (int i = 0; i < 300; ++i) store_event(*session, call(i % 8 < 4 ? "Read" : "Edit", empty_arrays(8)), std::nullopt);
  }
  run_to_completion(store.keep_events_within_budget());
  auto session = store.find("s")->read_blocking();
  ASSERT_EQ(session->events.size(), 250u);
  ASSERT_GT(session->events.loop_run_count(), 0u);
  const ToolRun first = session->events.loop_run(0);
  // 50 dropped: the two Read calls left of their run, then a whole Edit run.
  EXPECT_EQ(first.first, 2u);
  EXPECT_EQ(first.length, 4u);
  EXPECT_EQ(first.tool, "Edit");
}

// ---- the account ------------------------------------------------------------------

TEST(KeptEventAccount, FollowsReplacedAndRemovedSessions) {
  const std::uint64_t event = one_event_bytes();
  SessionStore store;
  fill(store, times("a", 5));
  fill(store, times("b", 3));
  EXPECT_EQ(store.kept_memory().held(), 8 * event);
  // A replaced record goes with its events.
  store.put(Session::create("a", "task", "agent", "default"));
  EXPECT_EQ(store.kept_memory().held(), 3 * event);
  // A removed one's stay charged while someone still holds it, then go.
  SessionHandle held = store.remove("b");
  EXPECT_EQ(store.kept_memory().held(), 3 * event);
  held.reset();
  EXPECT_EQ(store.kept_memory().held(), 0u);
}

// Through the routes: posts past a small budget keep the store within it,
// count every event, and deleting the sessions empties the account.
TEST(KeptEventAccount, IngestStaysWithinItsBudgetAndDeletionEmptiesIt) {
  testing::TempHome home;
  testing::IngestServer server;
  constexpr std::uint64_t kBudget = 4 * 1024 * 1024;
  server.state()->sessions = SessionStore(kBudget);
  const SessionStore& store = server.state()->sessions;
  const std::string args = to_json_compact(empty_arrays(20'000));  // about 1 MiB held
  for (int i = 0; i < 24; ++i) {
    const std::string id = i % 2 ? "odd" : "even";
    const std::string body = R"({"sessionId":")" + id +
                             R"(","hookName":"PreToolUse","agentId":"root","agentClass":"claude-code",)"
                             R"("toolName":"Bash","payload":{"tool_input":)" +
                             args + "}}";
    ASSERT_EQ(server.Post("/api/v1/ingest/event", body).status, 200);
    EXPECT_LE(store.kept_memory().held(), kBudget);
  }
  std::uint64_t counted = 0;
  std::size_t kept = 0;
  for (const char* id : {"odd", "even"}) {
    server.WithSession(id, [&](const Session* session) {
      ASSERT_NE(session, nullptr);
      counted += session->event_count;
      kept += session->events.size();
    });
  }
  EXPECT_EQ(counted, 24u);
  EXPECT_LT(kept, 24u);
  EXPECT_GT(kept, 0u);
  for (const char* id : {"odd", "even"}) {
    HttpRequest request = make_request(HttpMethod::Delete, std::string("/api/v1/sessions/") + id, "");
    request.headers.add("Host", "127.0.0.1:3000");
    EXPECT_EQ(handle_blocking(server.service(), std::move(request)).status, 200);
  }
  EXPECT_EQ(store.kept_memory().held(), 0u);
}

}  // namespace
}  // namespace morva::server
