#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "morva/model/intervention.h"
#include "session/session.h"
#include "session/store.h"
#include "base/run_to_completion.h"
#include "kept_events_support.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

// Long enough for any step that is not stuck; a stuck one fails the test.
constexpr std::chrono::seconds kDeadline{20};

// Polls `condition` until it holds or the deadline passes.
template <class Condition>
bool eventually(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

AgentEvent started(std::string agent) { return events::Started{std::move(agent), "t", Timestamp{}}; }

TEST(Session, NewSessionIsPendingAndEmpty) {
  const Timestamp before = Timestamp::now();
  Session s = Session::create("id-1", "task", "claude-code", "solo");
  const Timestamp after = Timestamp::now();

  EXPECT_EQ(s.id, "id-1");
  EXPECT_EQ(s.task, "task");
  EXPECT_EQ(s.agent_type, "claude-code");
  EXPECT_EQ(s.preset, "solo");
  EXPECT_EQ(s.status, SessionStatus::Pending);
  EXPECT_LE(before, s.created_at);
  EXPECT_LE(s.created_at, after);
  EXPECT_FALSE(s.completed_at || s.health_score || s.result || s.model_name || s.stop_reason);
  EXPECT_TRUE(s.events.empty() && testing::stored_hook_names(s.events).empty() && s.observations.empty() &&
              s.detections.empty() && s.strategy_results.empty() && s.interventions.empty() &&
              s.tool_counts.empty() && s.tool_errors.empty() &&
              s.context_pressure_history.empty() && s.prompt_history.empty() &&
              s.looped_tools.empty() && s.detection_categories.empty());
  EXPECT_EQ(s.event_count + s.total_input_tokens + s.total_output_tokens + s.total_cache_read +
                s.total_cache_write + s.total_duration_ms + s.subagent_count + s.user_prompt_count,
            0u);
}

TEST(Session, ChannelsHaveNoReceiverUntilAStreamSubscribes) {
  Session s = Session::create("id", "", "solo", "solo");
  EXPECT_EQ(s.events_tx.send(started("a")), 0u) << "nobody follows a new session";
  auto stream = s.events_tx.subscribe();
  EXPECT_EQ(s.events_tx.send(started("b")), 1u);
  auto got = stream.try_recv();
  ASSERT_TRUE(got.is_value());
  EXPECT_EQ(**got.value, started("b").to_text());

  // Nothing consumes control or cancellation requests.
  auto offered = s.control_tx.try_send(actions::Resume{});
  EXPECT_EQ(offered.status, SendStatus::Closed);
  EXPECT_TRUE(offered.rejected.has_value());
  EXPECT_FALSE(s.cancel_tx.send(true));
  EXPECT_FALSE(s.cancel_tx.borrow());
}

// A subscriber that reads nothing while large events arrive keeps the
// newest within the byte bound alive, not the channel's 256 copies, and then
// learns how many it missed.
TEST(Session, LiveChannelHoldsItsByteBoundForASubscriberThatReadsNothing) {
  // A channel holds each event's text: a large tool input.
  const AgentEvent large = events::ToolCallStart{"a", "Bash", Json(std::string(1'500'000, 'x')), Timestamp{}};
  const std::uint64_t cost = live_frame_bytes(live_frame(large));
  ASSERT_GT(cost, 1'000'000u);
  const std::uint64_t fit = kSessionEventBytes / cost;
  const std::uint64_t sent = fit + 12;

  Session s = Session::create("id", "", "solo", "solo");
  auto stream = s.events_tx.subscribe();
  for (std::uint64_t i = 0; i < sent; ++i) {
    s.events_tx.send(large);
    EXPECT_LE(s.events_tx.held_bytes(), kSessionEventBytes) << "after send " << i;
  }
  auto first = stream.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.skipped, sent - fit);
  std::uint64_t read = 0;
  for (auto got = stream.try_recv(); got.is_value(); got = stream.try_recv()) ++read;
  EXPECT_EQ(read, fit);
}

TEST(SessionStatus, TextsAndBack) {
  const std::pair<SessionStatus, const char*> cases[] = {
      {SessionStatus::Pending, "pending"},     {SessionStatus::Running, "running"},
      {SessionStatus::Paused, "paused"},       {SessionStatus::Completed, "completed"},
      {SessionStatus::Failed, "failed"},       {SessionStatus::Cancelled, "cancelled"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(session_status_text(status), text);
    EXPECT_EQ(session_status_to_json(status), Json(text));
    EXPECT_EQ(session_status_from_text(text), status) << text;
  }
  for (const char* other : {"Running", "", "running ", "canceled"}) {
    EXPECT_EQ(session_status_from_text(other), std::nullopt) << other;
  }
}

TEST(SessionStore, SecondInsertUnderAnIdReplacesTheRecordAndClosesItsStreams) {
  SessionStore store;
  store.put(Session::create("dup", "first", "solo", "solo"));
  SessionHandle first = store.find("dup");
  auto old_stream = first->read_blocking()->events_tx.subscribe();
  first->read_blocking()->events_tx.send(started("held"));

  store.put(Session::create("dup", "second", "solo", "solo"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.find("dup")->read_blocking()->task, "second");
  EXPECT_TRUE(first->removed()) << "a holder of the old record must see it gone";
  EXPECT_NE(first->serial(), store.find("dup")->serial());
  // The old stream still gets what was held for it, then sees the end once
  // the last holder of the old record lets go.
  EXPECT_TRUE(old_stream.try_recv().is_value());
  EXPECT_FALSE(old_stream.try_recv().is_closed()) << "closed while still held";
  first.reset();
  EXPECT_TRUE(old_stream.try_recv().is_closed());
}

TEST(SessionStore, CopiesShareOneMap) {
  SessionStore a;
  SessionStore b = a;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        a.put(Session::create("x", "", "solo", "solo"));
        auto session = co_await b.find("x")->write();
        session->task = "changed";
      },
      asio::detached);
  io.run();
  EXPECT_EQ((b.find("x") ? 1u : 0u), 1u);
  EXPECT_EQ(a.find("x")->read_blocking()->task, "changed");
  EXPECT_TRUE(a.same_store(b));
  EXPECT_FALSE(a.same_store(SessionStore()));
}

// The save passes learn of changes from each session's count of write
// accesses, so no holder has to mark anything; reads count nothing.
TEST(SessionStore, EveryWriteAccessToASessionIsCounted) {
  SessionStore a;
  a.put(Session::create("s", "", "solo", "solo"));
  a.put(Session::create("other", "", "solo", "solo"));
  const SessionHandle s = a.find("s");
  EXPECT_EQ(s->change_count(), 0u);
  s->read_blocking();
  EXPECT_EQ(s->change_count(), 0u);
  s->write_blocking();
  EXPECT_EQ(s->change_count(), 1u);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        { auto session = co_await s->read(); }
        EXPECT_EQ(s->change_count(), 1u);
        { auto other = co_await a.find("other")->write(); }
        EXPECT_EQ(s->change_count(), 1u) << "a write to another session counted";
        auto session = co_await s->write();
        EXPECT_EQ(s->change_count(), 2u) << "counted once the access is granted";
      },
      asio::detached);
  io.run();
  EXPECT_EQ(s->change_count(), 2u);
}

// Many threads asking for one missing id at once: one record is made and
// every caller gets it; exactly one caller is told it made it.
TEST(SessionStore, ConcurrentFindOrInsertMakesOneRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  SessionStore store;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<SessionHandle>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "id-" + std::to_string(round);
        auto [handle, inserted] = store.find_or_insert(id, [&] { return Session::create(id, "", "solo", "solo"); });
        if (inserted) made.fetch_add(1);
        seen[t].push_back(std::move(handle));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), kRounds);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kRounds));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " got another record";
}

// A removed session is gone for every later look-up and listing at once,
// and stays alive, marked removed, for whoever holds it.
TEST(SessionStore, RemovedSessionIsGoneForEveryoneButItsHolders) {
  SessionStore store;
  for (const char* id : {"a", "b", "c"}) store.put(Session::create(id, id, "solo", "solo"));
  const SessionHandle held = store.find("b");
  EXPECT_EQ(store.remove("b"), held);
  EXPECT_EQ(store.remove("b"), nullptr) << "removing an absent id changes nothing";
  EXPECT_EQ(store.find("b"), nullptr);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(held->removed());
  EXPECT_EQ(held->read_blocking()->task, "b");
  std::vector<std::string> ids;
  run_to_completion(
      store.read_each([&ids](const std::string& id, const Session& session) { ids.push_back(id + "=" + session.task); }));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a=a", "c=c"}));
}

// A listing holds the read lock of the session it visits and of no other:
// writers of every other session go in during the visit, and a writer of the
// visited one waits for the visit to end.
TEST(SessionStore, ListingHoldsOnlyTheLockOfTheSessionItVisits) {
  SessionStore store;
  for (const char* id : {"a", "b", "c"}) store.put(Session::create(id, id, "solo", "solo"));
  std::vector<std::string> visited;
  std::vector<std::future<void>> writers_of_visited;
  run_to_completion(store.read_each([&](const std::string& id, const Session& session) {
    visited.push_back(id);
    EXPECT_EQ(session.task, id);
    for (const SessionHandle& other : store.list()) {
      if (other->id() == id) continue;
      auto writer = std::async(std::launch::async, [other] { other->write_blocking(); });
      EXPECT_EQ(writer.wait_for(kDeadline), std::future_status::ready)
          << "a writer of " << other->id() << " waited for the visit of " << id;
    }
    const SessionHandle self = store.find(id);
    writers_of_visited.push_back(std::async(std::launch::async, [self] { self->write_blocking(); }));
    EXPECT_TRUE(eventually([&] { return self->queued() == 1; })) << "no writer of " << id << " waits for its visit";
  }));
  for (auto& writer : writers_of_visited) EXPECT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "c"}));
}

// Sessions are visited in the order they were listed; one removed before its
// turn is skipped, one removed after its visit was seen.
TEST(SessionStore, ListingSkipsASessionRemovedBeforeItsTurn) {
  SessionStore store;
  for (const char* id : {"a", "b", "c", "d"}) store.put(Session::create(id, id, "solo", "solo"));
  std::vector<std::string> listed;
  for (const SessionHandle& session : store.list()) listed.push_back(session->id());
  std::vector<std::string> visited;
  run_to_completion(store.read_each([&](const std::string& id, const Session&) {
    visited.push_back(id);
    if (id == listed[1]) {
      store.remove(listed[0]);
      store.remove(listed[2]);
    }
  }));
  EXPECT_EQ(visited, (std::vector<std::string>{listed[0], listed[1], listed[3]}));
}

// A session deleted and created again during a listing, after its visit, is
// a new record at the end of the map's order, beyond the sessions the walk
// takes at a time: the listing, which holds the sessions there when it
// began, visits the id once; a new id is not visited.
TEST(SessionStore, ListingVisitsAnIdDeletedAndCreatedAgainOnce) {
  SessionStore store;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 2 * kStoreWalkStep; ++i) {
    const std::string id = "s" + std::to_string(i);
    store.put(Session::create(id, id, "solo", "solo"));
    expected.push_back(id + "=" + id);
  }
  const std::string first = store.list().front()->id();
  std::vector<std::string> visited;
  run_to_completion(store.read_each([&](const std::string& id, const Session& session) {
    visited.push_back(id + "=" + session.task);
    if (id == first) {
      store.remove(first);
      store.put(Session::create(first, "again", "solo", "solo"));
      store.put(Session::create("new", "new", "solo", "solo"));
    }
  }));
  std::sort(visited.begin(), visited.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(visited, expected);
}

// -- One live session in one call ----------------------------------------------

enum class Access { Read, Write };

const char* access_name(Access access) { return access == Access::Read ? "read_live" : "write_live"; }

// `visit` through read_live or write_live; a write also renames the task, so
// what was written back shows in the record.
asio::awaitable<bool> access_live(SessionStore store, Access access, std::string id, SessionReader visit) {
  if (access == Access::Read) co_return co_await store.read_live(std::move(id), std::move(visit));
  auto change = [&visit](Session& session) {
    visit(session);
    session.task = "changed";
  };
  co_return co_await store.write_live(std::move(id), change);
}

// The call sees the record under the lock of its kind, held for the call
// only: during a read another reader goes in, during a write none does, and
// a writer waits for either. Only a write counts as a change.
TEST(SessionStoreLive, CallsWithTheLiveRecordUnderTheLockOfItsKind) {
  for (Access access : {Access::Read, Access::Write}) {
    SCOPED_TRACE(access_name(access));
    SessionStore store;
    store.put(Session::create("s", "task", "solo", "solo"));
    store.put(Session::create("other", "other", "solo", "solo"));
    const SessionHandle s = store.find("s");
    int calls = 0;
    std::vector<std::future<void>> waiting;
    auto visit = [&](const Session& session) {
      ++calls;
      EXPECT_EQ(session.task, "task");
      auto reader = std::async(std::launch::async, [s] { s->read_blocking(); });
      if (access == Access::Read) {
        EXPECT_EQ(reader.wait_for(kDeadline), std::future_status::ready) << "a reader waited for a read";
      } else {
        EXPECT_TRUE(eventually([&] { return s->queued() == 1; })) << "a reader did not wait for a write";
      }
      waiting.push_back(std::move(reader));
      waiting.push_back(std::async(std::launch::async, [s] { s->write_blocking(); }));
      const std::size_t queued = access == Access::Read ? 1 : 2;
      EXPECT_TRUE(eventually([&] { return s->queued() == queued; })) << "a writer did not wait for the call";
      const SessionHandle other = store.find("other");
      auto writer_of_other = std::async(std::launch::async, [other] { other->write_blocking(); });
      EXPECT_EQ(writer_of_other.wait_for(kDeadline), std::future_status::ready) << "another session's lock was held";
    };
    EXPECT_TRUE(run_to_completion(access_live(store, access, "s", visit)));
    EXPECT_EQ(calls, 1);
    for (auto& waiter : waiting) EXPECT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
    // One more write came from the waiting writer.
    EXPECT_EQ(s->change_count(), access == Access::Write ? 2u : 1u);
    EXPECT_EQ(s->read_blocking()->task, access == Access::Write ? "changed" : "task");
  }
}

// A missing id calls nothing and makes nothing.
TEST(SessionStoreLive, MissingSessionIsNeitherVisitedNorMade) {
  for (Access access : {Access::Read, Access::Write}) {
    SCOPED_TRACE(access_name(access));
    SessionStore store;
    store.put(Session::create("s", "task", "solo", "solo"));
    int calls = 0;
    EXPECT_FALSE(run_to_completion(access_live(store, access, "absent", [&calls](const Session&) { ++calls; })));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.find("absent"), nullptr);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.find("s")->change_count(), 0u) << "another session was locked for writing";
  }
}

// Found, then deleted or replaced while its lock was coming: the call is
// skipped, the old record keeps what it held, and the id stays deleted (or
// keeps its new record untouched).
TEST(SessionStoreLive, SessionRemovedBeforeItsLockCameIsSkipped) {
  enum class Removal { Deleted, Replaced };
  for (Access access : {Access::Read, Access::Write}) {
    for (Removal removal : {Removal::Deleted, Removal::Replaced}) {
      SCOPED_TRACE(std::string(access_name(access)) + (removal == Removal::Deleted ? " deleted" : " replaced"));
      SessionStore store;
      store.put(Session::create("s", "task", "solo", "solo"));
      const SessionHandle old = store.find("s");
      std::optional<WriteGuard<Session>> held(old->write_blocking());
      std::atomic<int> calls{0};
      auto pending = std::async(std::launch::async, [&] {
        return run_to_completion(access_live(store, access, "s", [&calls](const Session&) { ++calls; }));
      });
      ASSERT_TRUE(eventually([&] { return old->queued() == 1; })) << "the call did not wait for the lock";
      if (removal == Removal::Deleted) {
        store.remove("s");
      } else {
        store.put(Session::create("s", "new", "solo", "solo"));
      }
      held.reset();
      ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
      EXPECT_FALSE(pending.get());
      EXPECT_EQ(calls.load(), 0);
      EXPECT_EQ(old->read_blocking()->task, "task");
      const SessionHandle now = store.find("s");
      if (removal == Removal::Deleted) {
        EXPECT_EQ(now, nullptr) << "the deleted session came back";
      } else {
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->read_blocking()->task, "new");
        EXPECT_EQ(now->change_count(), 0u) << "the new record was written";
      }
    }
  }
}

}  // namespace
}  // namespace morva::server
