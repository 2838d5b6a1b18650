#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  auto map = store.write_blocking();
  SessionStore::put(*map, Session::create("dup", "first", "solo", "solo"));
  auto old_stream = map->at("dup").events_tx.subscribe();
  map->at("dup").events_tx.send(started("held"));

  SessionStore::put(*map, Session::create("dup", "second", "solo", "solo"));
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("dup").task, "second");
  // The old stream still gets what was held for it, then sees the end.
  EXPECT_TRUE(old_stream.try_recv().is_value());
  EXPECT_TRUE(old_stream.try_recv().is_closed());
}

TEST(SessionStore, CopiesShareOneMap) {
  SessionStore a;
  SessionStore b = a;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto map = co_await a.write();
        SessionStore::put(*map, Session::create("x", "", "solo", "solo"));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(b.read_blocking()->count("x"), 1u);
  EXPECT_TRUE(a.same_store(b));
  EXPECT_FALSE(a.same_store(SessionStore()));
}

// The save passes learn of changes from the count of write accesses, so no
// holder has to mark anything; reads count nothing, copies share the count.
TEST(SessionStore, EveryWriteAccessIsCounted) {
  SessionStore a;
  SessionStore b = a;
  EXPECT_EQ(a.write_count(), 0u);
  a.read_blocking();
  EXPECT_EQ(a.write_count(), 0u);
  b.write_blocking();
  EXPECT_EQ(a.write_count(), 1u);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        { auto map = co_await a.read(); }
        EXPECT_EQ(a.write_count(), 1u);
        auto map = co_await b.write();
        EXPECT_EQ(a.write_count(), 2u) << "counted once the access is granted";
      },
      asio::detached);
  io.run();
  EXPECT_EQ(b.write_count(), 2u);
}

}  // namespace
}  // namespace morva::server
