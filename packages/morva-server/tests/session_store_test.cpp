#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "kept_events_support.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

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
  EXPECT_EQ(got.value->get_if<events::Started>()->agent_id, "b");

  // Nothing consumes control or cancellation requests.
  auto offered = s.control_tx.try_send(actions::Resume{});
  EXPECT_EQ(offered.status, SendStatus::Closed);
  EXPECT_TRUE(offered.rejected.has_value());
  EXPECT_FALSE(s.cancel_tx.send(true));
  EXPECT_FALSE(s.cancel_tx.borrow());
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
  const SessionsView view = store.read_all_blocking();
  std::vector<std::string> ids;
  for (const auto& [id, session] : view) ids.push_back(id + "=" + session.task);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a=a", "c=c"}));
}

// A view holds each session's read lock while it lives: a writer of one of
// them waits for it, a writer of a session taken afterwards does not.
TEST(SessionStore, ViewHoldsEachSessionsReadLockUntilItGoes) {
  SessionStore store;
  store.put(Session::create("a", "", "solo", "solo"));
  std::optional<SessionsView> view(store.read_all_blocking());
  store.put(Session::create("later", "", "solo", "solo"));
  asio::io_context io;
  bool a_written = false;
  bool later_written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto session = co_await store.find("later")->write();
        later_written = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto session = co_await store.find("a")->write();
        a_written = true;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(later_written);
  EXPECT_FALSE(a_written) << "a writer went in under a view's read lock";
  view.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(a_written);
}

}  // namespace
}  // namespace morva::server
