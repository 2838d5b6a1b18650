// The one bound on what kept events, observations and prompts hold in
// memory: the estimate each item is charged, which items go past the budget
// and in what order, and the account following sessions as they are replaced
// and deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <mutex>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/run_to_completion.h"
#include "ingest_server.h"
#include "session/files.h"
#include "session/health_score.h"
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

// A kept entry holds its event in a shared block of its own: charged as
// malloc hands them out.
TEST(KeptMemoryEstimate, FollowsTheAllocatorOnAKeptEntry) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"a long command", Json::object({{"command", std::string(1 << 20, 'x')}})},
      {"many small members", *parse_json([] {
         std::string text = "{";
         for (int i = 0; i < 20'000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
         return text + "}";
       }())},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    AgentEvent event = call("Bash", args);
    const std::uint64_t before = heap_in_use();
    const KeptEventRef entry = make_kept_event(std::move(event), std::string(300, 'h'));
    const std::uint64_t after = heap_in_use();
    // The event was moved in: what was allocated is the entry and the
    // event's own heap, which the moved-from event gave up.
    const double measured = static_cast<double>(after - before + heap_bytes(entry->event));
    const double estimated = static_cast<double>(kept_event_bytes(*entry));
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
  const KeptEvent& entry = *kept.entry(0);
  EXPECT_EQ(kept.bytes(), kept_event_bytes(entry));
  EXPECT_GE(kept.bytes(), sizeof(KeptEvent) + args + heap_bytes(std::string(300, 'h')));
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

// ---- observations and prompts ---------------------------------------------------

// What a session's kept lists hold by the plain estimate of their values,
// whatever the store charged for them.
std::uint64_t held_by_values(const Session& session) {
  std::uint64_t bytes = session.events.bytes();
  for (const Json& output : session.observations) bytes += heap_bytes(output);
  for (const std::string& prompt : session.prompt_history) bytes += heap_bytes(prompt);
  return bytes;
}

std::string hook_body(const std::string& id, const char* hook, Json payload) {
  return to_json_compact(Json::object({{"sessionId", id},
                                       {"hookName", hook},
                                       {"agentId", "root"},
                                       {"agentClass", "claude-code"},
                                       {"payload", std::move(payload)}}));
}

// Texts copied into outputs and signal maps (a batch event's two to four
// times) and prompts of a body's size: posted past small budgets through the
// routes, what the sessions hold by their values stays within them.
TEST(KeptItemBudget, OutputsAndPromptsOfHugeTextsStayWithinIt) {
  const std::string text(256 * 1024, 't');
  struct Case {
    const char* name;
    const char* path;
    std::function<std::string(const std::string& id, int n)> body;
  };
  const Case cases[] = {
      {"batches of long notifications", "/api/v1/ingest/batch",
       [&](const std::string& id, int n) {
         Json events = Json::array();
         for (int i = 0; i < 4; ++i) {
           const bool prompt = i % 2 == 0;
           events.push_back(Json::object({{"sessionId", id},
                                          {"hookName", prompt ? "UserPromptSubmit" : "Notification"},
                                          {"payload", {{prompt ? "prompt" : "message", text + std::to_string(n)}}}}));
         }
         return to_json_compact(Json::object({{"events", std::move(events)}}));
       }},
      {"long prompts one by one", "/api/v1/ingest/event",
       [&](const std::string& id, int n) {
         return hook_body(id, "UserPromptSubmit", Json::object({{"prompt", text + std::to_string(n)}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    testing::IngestServer server;
    constexpr std::uint64_t kBudget = 2 * 1024 * 1024;
    server.state()->sessions = SessionStore(kBudget, kBudget);
    const SessionStore& store = server.state()->sessions;
    for (int n = 0; n < 40; ++n) {
      ASSERT_EQ(server.Post(c.path, c.body(n % 2 ? "odd" : "even", n)).status, 200);
      std::uint64_t held = 0;
      for (const char* id : {"odd", "even"}) {
        server.WithSession(id, [&](const Session* session) {
          if (session) held += held_by_values(*session);
        });
      }
      EXPECT_LE(held, 2 * kBudget) << "after post " << n;
      EXPECT_LE(store.kept_memory().held(), kBudget) << "after post " << n;
      EXPECT_LE(store.kept_output_memory().held(), kBudget) << "after post " << n;
    }
    // Something of the newest posts is still kept.
    server.WithSession("odd", [&](const Session* session) {
      ASSERT_NE(session, nullptr);
      EXPECT_FALSE(session->prompt_history.empty());
      EXPECT_EQ(session->prompt_history.back(), text + "39");
    });
  }
}

// The order of a store's pushes, by session and list, and the items that go.
enum class Kind { Event, Output, Prompt };

// Observations and prompts share one account: the oldest of either goes
// first; the events of the same sessions stay in their own.
TEST(KeptItemBudget, TheOldestOutputOrPromptGoesFirst) {
  std::vector<std::pair<std::string, Kind>> order;
  for (int i = 0; i < 90; ++i) {
    order.emplace_back(i % 3 == 1 ? "b" : "a", static_cast<Kind>(i % 3));
    order.emplace_back(i % 2 ? "a" : "b", static_cast<Kind>((i / 3) % 3));
  }
  const std::string text(2'000, 'x');
  auto push_all = [&](const SessionStore& store) {
    for (const auto& [id, kind] : order) {
      if (!store.find(id)) store.put(Session::create(id, "task", "agent", "default"));
      auto session = store.find(id)->write_blocking();
      switch (kind) {
        case Kind::Event: store_event(*session, call("Read", empty_arrays(40)), std::nullopt); break;
        case Kind::Output: session->observations.push(Json::object({{"dimension", "x"}, {"t", text}}), 500); break;
        case Kind::Prompt: session->prompt_history.push(text, 50); break;
      }
    }
  };
  SessionStore full;
  push_all(full);
  SessionStore store(full.kept_memory().held(), full.kept_output_memory().held() / 2);
  push_all(store);
  run_to_completion(store.keep_events_within_budget());
  EXPECT_LE(store.kept_output_memory().held(), store.kept_output_memory().trim_target());
  EXPECT_EQ(store.kept_memory().held(), full.kept_memory().held());
  std::erase_if(order, [](const auto& item) { return item.second == Kind::Event; });
  // What went is exactly the oldest pushes, whatever their kind.
  std::map<std::pair<std::string, Kind>, std::size_t> pushed, dropped;
  for (const auto& item : order) ++pushed[item];
  std::size_t dropped_total = 0;
  for (const char* id : {"a", "b"}) {
    auto session = store.find(id)->read_blocking();
    const std::size_t kept[] = {session->events.size(), session->observations.size(), session->prompt_history.size()};
    for (int k = 1; k < 3; ++k) {
      const std::pair<std::string, Kind> list{id, static_cast<Kind>(k)};
      dropped[list] = pushed[list] - kept[k];
      dropped_total += dropped[list];
    }
  }
  ASSERT_GT(dropped_total, 0u);
  std::map<std::pair<std::string, Kind>, std::size_t> oldest;
  for (std::size_t i = 0; i < dropped_total; ++i) ++oldest[order[i]];
  for (const auto& [list, count] : dropped) EXPECT_EQ(count, oldest[list]) << list.first << " " << static_cast<int>(list.second);
}

// Outputs dropped for memory leave the health factors and the detectors'
// signals exactly as a log holding only the remaining outputs gives them.
TEST(KeptItemBudget, DroppedOutputsLeaveFactorsAndSignalsOfWhatRemains) {
  const std::string text(4'000, 'c');
  const char* const dimensions[][2] = {{"token", "cache_hit_rate"}, {"latency", "avg_ms"}, {"cost", "cost_per_turn"}};
  std::vector<Json> outputs;
  for (int i = 0; i < 60; ++i) {
    const auto& [dimension, metric] = dimensions[i % 7 == 0 ? 0 : (i < 30 ? 1 : 2)];
    outputs.push_back(Json::object({{"dimension", dimension}, {metric, 0.01 * i}, {"content", text}, {"tool_name", "Read"}}));
  }
  SessionStore full;
  full.put(Session::create("s", "task", "agent", "default"));
  for (const Json& output : outputs) full.find("s")->write_blocking()->observations.push(output, 500);
  SessionStore store(kKeptEventBudget, full.kept_output_memory().held() * 2 / 3);
  store.put(Session::create("s", "task", "agent", "default"));
  for (const Json& output : outputs) store.find("s")->write_blocking()->observations.push(output, 500);
  run_to_completion(store.keep_events_within_budget());

  auto session = store.find("s")->read_blocking();
  const ObservationLog& kept = session->observations;
  ASSERT_LT(kept.size(), outputs.size());
  ASSERT_GT(kept.size(), 0u);
  const std::vector<Json> remaining(outputs.end() - static_cast<std::ptrdiff_t>(kept.size()), outputs.end());
  ObservationLog fresh;
  fresh.assign(remaining);
  EXPECT_EQ(std::vector<Json>(kept.begin(), kept.end()), remaining);
  auto score_text = [](const ObservationLog& log) {
    std::string text;
    make_health_snapshot(log.factors()).append_json(text);
    return text;
  };
  EXPECT_EQ(score_text(kept), score_text(fresh));
  ASSERT_EQ(kept.signals().size(), fresh.signals().size());
  for (std::size_t i = 0; i < kept.signals().size(); ++i) {
    EXPECT_EQ(to_json_compact(kept.signals()[i].to_json()), to_json_compact(fresh.signals()[i].to_json())) << i;
    EXPECT_EQ(kept.signals()[i].key_mask(), fresh.signals()[i].key_mask()) << i;
  }
  for (const SignalKey& key : signal_key::kAll) {
    EXPECT_EQ(kept.signals().with({key}).size(), fresh.signals().with({key}).size()) << key.text;
  }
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

// What deleted sessions held beside their kept items (tool maps of long
// names) counts toward handing freed memory back, as dropped items do.
TEST(KeptEventAccount, DeletedSessionsCountTheirMapsTowardHandingMemoryBack) {
  SessionStore store;
  constexpr int kSessions = 100;
  for (int i = 0; i < kSessions; ++i) {
    Session session = Session::create("s" + std::to_string(i), "task", "agent", "default");
    for (int n = 0; n < 1'000; ++n) session.tool_counts[std::to_string(n) + std::string(250, 't')] = 1;
    store.put(std::move(session));
  }
  // About 350 bytes a name: half of them 17 MiB, under the amount that hands
  // memory back; all of them over it.
  for (int i = 0; i < kSessions / 2; ++i) store.remove("s" + std::to_string(i));
  EXPECT_FALSE(store.return_freed_memory());
  for (int i = kSessions / 2; i < kSessions; ++i) store.remove("s" + std::to_string(i));
  EXPECT_TRUE(store.return_freed_memory());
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

// How a body that ends by itself stops: every frame pulled.
BodyPoll::Kind last_poll(StreamBody& body) {
  for (;;) {
    const BodyPoll next = body.poll(StreamBody::Clock::now());
    if (next.kind != BodyPoll::Kind::Frame) return next.kind;
  }
}

// Through the routes: an answer taken and not read while posts into another
// session push the oldest events out is cut; one opened after is whole.
TEST(KeptReaders, ThroughTheRoutesAnUnreadAnswerIsCutByPostsPastTheBudget) {
  constexpr std::uint64_t kBudget = 4 * 1024 * 1024;
  std::string args = "[";
  for (int i = 0; i < 20'000; ++i) args += i ? ",[]" : "[]";  // about 1 MiB held
  args += "]";
  auto event = [&](const std::string& id) {
    return R"({"sessionId":")" + id + R"(","hookName":"PreToolUse","agentId":"root","agentClass":"claude-code",)"
           R"("toolName":"Bash","payload":{"tool_input":)" + args + "}}";
  };
  for (const char* path : {"/audit", "/audit/replay", "/analysis"}) {
    SCOPED_TRACE(path);
    testing::TempHome home;
    testing::IngestServer server;
    server.state()->sessions = SessionStore(kBudget);
    auto get = [&](const std::string& id) {
      HttpRequest request = make_request(HttpMethod::Get, "/api/v1/sessions/" + id + path, "");
      request.headers.add("Host", "127.0.0.1:3000");
      // The answer as the transport gets it: its body not yet pulled.
      return run_to_completion(server.service().handle(std::move(request)));
    };
    for (int i = 0; i < 2; ++i) ASSERT_EQ(server.Post("/api/v1/ingest/event", event("read")).status, 200);
    HttpResponse unread = get("read");
    ASSERT_EQ(unread.status, 200);
    ASSERT_TRUE(unread.stream);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(server.Post("/api/v1/ingest/event", event("other")).status, 200);
    EXPECT_LE(server.state()->sessions.kept_memory().held(), kBudget);
    EXPECT_EQ(last_poll(*unread.stream), BodyPoll::Kind::Abort);
    HttpResponse later = get("other");
    ASSERT_TRUE(later.stream);
    EXPECT_EQ(last_poll(*later.stream), BodyPoll::Kind::End);
  }
}

// ---- whoever stores pays -------------------------------------------------------------

// Storers on many threads, each in its own session, while the first drop
// cannot start (the session it begins with is held): a store past the budget
// must wait for the drop rather than store on, so when any call returns the
// account holds at most its budget and one event of each storer.
TEST(KeptEventBudget, ConcurrentStorersWaitForTheDropInsteadOfOutrunningIt) {
  constexpr int kStorers = 16;
  constexpr int kRounds = 20;
  const std::uint64_t event = one_event_bytes();
  const std::uint64_t budget = 100 * event;
  SessionStore store(budget);
  fill(store, times("oldest", 100));  // at its budget: the next event is over it
  for (int i = 0; i < kStorers; ++i) store.put(Session::create("w" + std::to_string(i), "task", "agent", "default"));

  std::mutex mutex;
  std::condition_variable changed;
  int stored = 0, paying = 0, finished = 0;
  std::atomic<std::uint64_t> worst{0};
  auto note = [&](auto step) {
    {
      std::lock_guard lock(mutex);
      step();
    }
    changed.notify_all();
  };
  auto storer = [&](SessionHandle session) -> boost::asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      {
        auto guard = co_await session->write();
        store_event(*guard, call("Read", empty_arrays(8)), std::nullopt);
      }
      note([&] { ++stored; });
      if (store.kept_over_budget()) {
        note([&] { ++paying; });
        co_await store.keep_events_within_budget();
        note([&] { --paying; });
      }
      const std::uint64_t held = store.kept_memory().held();
      for (std::uint64_t seen = worst.load(); held > seen && !worst.compare_exchange_weak(seen, held);) {
      }
    }
    note([&] { ++finished; });
  };

  boost::asio::thread_pool pool(4);
  {
    // The drop begins with the oldest session's events: held until every
    // storer has either paid (it waits) or stored on four times (it did not).
    auto held_back = store.find("oldest")->write_blocking();
    for (int i = 0; i < kStorers; ++i) {
      boost::asio::co_spawn(pool, storer(store.find("w" + std::to_string(i))), boost::asio::detached);
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return paying == kStorers || stored >= 4 * kStorers; }));
  }
  {
    std::unique_lock lock(mutex);
    const bool done = changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kStorers; });
    lock.unlock();
    if (!done) pool.stop();
    pool.join();
    ASSERT_TRUE(done) << "storers still waiting";
  }
  EXPECT_LE(worst.load(), budget + kStorers * event) << "events over the budget: " << (worst.load() - budget) / event;
  EXPECT_LE(store.kept_memory().held(), budget + kStorers * event);
}

// What nothing can drop (a deleted session someone still holds) keeps the
// account over its budget: a storer returns after the drop that ran out
// rather than wait for it forever.
TEST(KeptEventBudget, AStoreReturnsWhenNothingMoreCanGo) {
  const std::uint64_t event = one_event_bytes();
  SessionStore store(50 * event);
  fill(store, times("deleted", 100));
  const SessionHandle held = store.remove("deleted");
  fill(store, times("live", 1));
  run_to_completion(store.keep_events_within_budget());
  EXPECT_EQ(kept_of(store, "live").events, 0u);
  EXPECT_GT(store.kept_memory().held(), store.kept_memory().budget());
}

// One storer that pays past the budget, on a strand of its own so that the
// test can cancel it where it waits, as a reset stream cancels its handler.
class Payer {
 public:
  Payer(boost::asio::thread_pool& pool, const SessionStore& store) : strand_(boost::asio::make_strand(pool)) {
    boost::asio::co_spawn(strand_, store.keep_events_within_budget(),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                            done_ = true;
                          }));
  }
  // Waits for the payer to be done before the signal it is bound to goes.
  ~Payer() { EXPECT_TRUE(eventually([this] { return done(); })); }
  Payer(const Payer&) = delete;

  void Cancel() {
    boost::asio::post(strand_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  }
  bool done() const { return done_; }

  static bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

 private:
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  boost::asio::cancellation_signal cancel_;
  std::atomic<bool> done_{false};
};

// A storer waits while another drops. When that drop is abandoned (its
// request cancelled while it waits for a session's lock), what can go has
// not gone: the waiting storer looks again and drops itself, returning only
// once the account is within its budget. When the drop ran out of items
// instead (what is left belongs to a removed session someone holds), the
// waiting storer returns at once: waiting on could never help.
TEST(KeptEventBudget, AWaitingStorerTakesOverAnAbandonedDropAndGivesUpOneThatRanOut) {
  const std::uint64_t event = one_event_bytes();
  boost::asio::thread_pool pool(2);
  {
    SessionStore store(100 * event);
    fill(store, times("oldest", 100));
    fill(store, times("new", 4));
    std::optional<WriteGuard<Session>> oldest(store.find("oldest")->write_blocking());
    Payer dropper(pool, store);
    ASSERT_TRUE(Payer::eventually([&] { return store.find("oldest")->queued() == 1; }));
    Payer waiting(pool, store);
    ASSERT_TRUE(Payer::eventually([&] { return store.kept_memory().waiting() == 1; }));

    dropper.Cancel();
    ASSERT_TRUE(Payer::eventually([&] { return dropper.done(); }));
    // The waiting storer drops now, and waits for the same lock.
    ASSERT_TRUE(Payer::eventually([&] { return store.find("oldest")->queued() == 1 || waiting.done(); }));
    EXPECT_FALSE(waiting.done()) << "returned over the budget with droppable events held";
    oldest.reset();
    ASSERT_TRUE(Payer::eventually([&] { return waiting.done(); }));
    EXPECT_LE(store.kept_memory().held(), store.kept_memory().budget());
  }
  {
    SessionStore store(50 * event);
    fill(store, times("deleted", 100));
    const SessionHandle held = store.remove("deleted");
    fill(store, times("live", 1));
    std::optional<WriteGuard<Session>> live(store.find("live")->write_blocking());
    Payer dropper(pool, store);
    ASSERT_TRUE(Payer::eventually([&] { return store.find("live")->queued() == 1; }));
    Payer waiting(pool, store);
    ASSERT_TRUE(Payer::eventually([&] { return store.kept_memory().waiting() == 1; }));
    live.reset();
    EXPECT_TRUE(Payer::eventually([&] { return dropper.done() && waiting.done(); }));
    EXPECT_GT(store.kept_memory().held(), store.kept_memory().budget());
  }
}

// Transcript totals store an event of their own (with the models' first name
// whole): those pay past the budget as a hook event does.
TEST(KeptEventBudget, TranscriptEventsStayWithinIt) {
  testing::TempHome home;
  testing::IngestServer server;
  constexpr std::uint64_t kBudget = 1024 * 1024;
  server.state()->sessions = SessionStore(kBudget);
  const SessionStore& store = server.state()->sessions;
  const std::string model(64 * 1024, 'm');
  for (int i = 0; i < 40; ++i) {
    const std::string id = "t" + std::to_string(i);
    server.Event(Json::object({{"sessionId", id}, {"hookName", "SessionStart"}}));
    server.PostJson("/api/v1/ingest/transcript",
                    Json::object({{"sessionId", id}, {"totalInputTokens", 1}, {"models", Json::array({model})}}));
    EXPECT_LE(store.kept_memory().held(), kBudget) << "after transcript " << i;
  }
  // The newest is kept.
  server.WithSession("t39", [](const Session* session) {
    ASSERT_NE(session, nullptr);
    ASSERT_FALSE(session->events.empty());
    EXPECT_EQ(session->events.back().get_if<events::TokenUsage>()->model.size(), 64u * 1024);
  });
}

// ---- a start on a home over the budget ------------------------------------------------

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Saved sessions whose names run opposite to their activity (s1 the newest by
// creation and by its last event, s8 the oldest), each with events and
// prompts. Loaded under a budget that holds about half of one kind: the
// least recently active give up items first, whatever their names; the
// start, the autosave passes and the shutdown's passes rewrite no file; a
// session a request changes afterwards is written, and only it.
TEST(KeptBudgetAtStart, OldestActivityGoesFirstAndNoLoadedFileIsRewritten) {
  constexpr int kSessions = 8;
  constexpr std::size_t kItems = 6;
  const std::string prompt(64 * 1024, 'p');
  auto saved_session = [&](int n) {
    Session s = Session::create("s" + std::to_string(n), "task", "agent", "default");
    s.created_at = Timestamp::from_civil(2026, 1, 20 - n, 8, 0, 0, 0);
    for (std::size_t i = 0; i < kItems; ++i) {
      s.events.push_back(AgentEvent(events::ToolCallStart{"root", "Read", empty_arrays(2'000),
                                                          Timestamp::from_civil(2026, 1, 20 - n, 9, 0, i, 0)}));
      s.prompt_history.push_back(prompt + std::to_string(i));
    }
    return s;
  };
  struct Case {
    const char* name;
    bool events;  // which account is short: the events', else the prompts'
  };
  for (const Case c : {Case{"events", true}, Case{"prompts", false}}) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    std::filesystem::create_directories(home.sessions());
    std::uint64_t events_bytes = 0, prompts_bytes = 0;
    for (int n = 1; n <= kSessions; ++n) {
      const Session s = saved_session(n);
      events_bytes += s.events.bytes();
      prompts_bytes += s.prompt_history.bytes();
      std::ofstream(home.sessions() / session_file_name(s.id), std::ios::binary) << session_file_text(s);
    }
    const auto files = [&] {
      std::map<std::string, std::string> out;
      for (const auto& entry : std::filesystem::directory_iterator(home.sessions())) {
        out[entry.path().filename().string()] = file_bytes(entry.path());
      }
      return out;
    };
    const auto before = files();
    // The names of the files that differ from `before` (not their texts: a
    // diff of texts this long is too large to print).
    const auto changed_files = [&] {
      std::vector<std::string> names;
      const auto now = files();
      for (const auto& [name, text] : now) {
        if (!before.contains(name) || before.at(name) != text) names.push_back(name);
      }
      for (const auto& [name, text] : before) {
        if (!now.contains(name)) names.push_back(name);
      }
      return names;
    };
    const SessionStore store(c.events ? events_bytes / 2 : kKeptEventBudget,
                             c.events ? kKeptOutputBudget : prompts_bytes / 2);

    // The start: load, then bring the kept memory within its budgets.
    ASSERT_EQ(run_to_completion(load_sessions(store)), static_cast<std::uint64_t>(kSessions));
    run_to_completion(store.keep_events_within_budget());
    std::vector<std::size_t> kept;  // by activity, the oldest first
    for (int n = kSessions; n >= 1; --n) {
      auto session = store.find("s" + std::to_string(n))->read_blocking();
      kept.push_back(c.events ? session->events.size() : session->prompt_history.size());
    }
    ASSERT_LT(kept.front(), kItems) << "nothing was dropped";
    EXPECT_EQ(kept.back(), kItems);
    for (std::size_t i = 1; i < kept.size(); ++i) {
      if (kept[i] < kItems) {
        EXPECT_EQ(kept[i - 1], 0u) << "s" << kSessions - i << " lost items before an older one";
      }
    }

    // Autosave passes, then the shutdown's save and its last pass.
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(run_to_completion(save_sessions(store)).unsaved.empty());
    EXPECT_EQ(changed_files(), std::vector<std::string>{});

    // A request changes the oldest session and a new session is posted past
    // the budget: the first is written with what it holds, nothing else.
    store.find("s8")->write_blocking()->prompt_history.push_back("new");
    store.put(saved_session(9));
    run_to_completion(store.keep_events_within_budget());
    const std::string expected = session_file_text(*store.find("s8")->read_blocking());
    run_to_completion(save_sessions(store));
    EXPECT_EQ(changed_files(), (std::vector<std::string>{"s8.json", "s9.json"}));
    EXPECT_TRUE(file_bytes(home.sessions() / "s8.json") == expected) << "s8 is written with what it holds";
  }
}

}  // namespace
}  // namespace morva::server
