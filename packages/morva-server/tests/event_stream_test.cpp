// The event-stream body without a socket: the handler's answer, the frames,
// lag, the end of a session's channel, and the keep-alive schedule on times
// the test chooses.
#include "routes/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream_test_support.h"

namespace morva::server {
namespace {

using namespace std::chrono_literals;
using testing::numbered;
using testing::StoreWithSessions;
using testing::unwritable;
using Clock = StreamBody::Clock;

const Clock::time_point kBuilt = Clock::time_point() + 1000h;

std::string frame_of(std::uint64_t n) { return "data: " + numbered(n).to_text() + "\n\n"; }

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { sessions_.create("s"); }

  HttpResponse Open(const std::string& id) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, open_event_stream(sessions_.store, id), boost::asio::use_future);
    io.run();
    return answer.get();
  }

  // Every frame the body has now, then what ended the pull: "pending" or "end".
  static std::vector<std::string> Drain(StreamBody& body, Clock::time_point now) {
    std::vector<std::string> out;
    for (;;) {
      BodyPoll next = body.poll(now);
      if (next.kind == BodyPoll::Kind::Frame) {
        out.push_back(next.frame.text());
        continue;
      }
      out.push_back(next.kind == BodyPoll::Kind::End ? "end" : "pending");
      return out;
    }
  }

  StoreWithSessions sessions_;
};

TEST_F(EventStreamTest, AnswerHeadAndAnUnknownIdEndsAtOnce) {
  for (std::string id : {"s", "nobody"}) {
    HttpResponse response = Open(id);
    EXPECT_EQ(response.status, 200) << id;
    ASSERT_NE(response.headers.find("content-type"), nullptr);
    EXPECT_EQ(*response.headers.find("content-type"), "text/event-stream");
    ASSERT_NE(response.headers.find("cache-control"), nullptr);
    EXPECT_EQ(*response.headers.find("cache-control"), "no-cache");
    ASSERT_TRUE(response.stream);
  }
  // Long past any keep-alive: still no frame, only the end.
  auto unknown = Open("nobody");
  EXPECT_EQ(Drain(*unknown.stream, Clock::now() + 1h), (std::vector<std::string>{"end"}));
}

TEST_F(EventStreamTest, EventsAfterTheSubscriptionOnlyAsExactFrames) {
  sessions_.publish("s", 1, 1);  // before the request: not delivered
  auto response = Open("s");
  sessions_.publish("s", 2, 3);
  auto frames = Drain(*response.stream, Clock::now());
  EXPECT_EQ(frames, (std::vector<std::string>{frame_of(2), frame_of(3), "pending"}));
  EXPECT_EQ(frames[0],
            "data: {\"type\":\"output_delta\",\"agent_id\":\"agent\",\"text\":\"2\","
            "\"timestamp\":\"2024-05-01T12:00:00.500Z\"}\n\n");
}

TEST_F(EventStreamTest, AnUnwritableEventIsALoneLineFeedAndTheNextOneGoesOut) {
  auto response = Open("s");
  sessions_.publish("s", unwritable());
  sessions_.publish("s", 7, 7);
  EXPECT_EQ(Drain(*response.stream, Clock::now()), (std::vector<std::string>{"\n", frame_of(7), "pending"}));
}

TEST_F(EventStreamTest, AReaderTooFarBehindGetsTheHeldEventsWithoutAMarker) {
  auto response = Open("s");
  sessions_.publish("s", 1, 300);
  std::vector<std::string> expected;
  for (int n = 45; n <= 300; ++n) expected.push_back(frame_of(n));
  expected.push_back("pending");
  EXPECT_EQ(Drain(*response.stream, Clock::now()), expected);
  // The stream goes on.
  sessions_.publish("s", 301, 301);
  EXPECT_EQ(Drain(*response.stream, Clock::now()), (std::vector<std::string>{frame_of(301), "pending"}));
}

TEST_F(EventStreamTest, DeletionOrReplacementDeliversTheHeldEventsThenEnds) {
  for (bool replace : {false, true}) {
    sessions_.create("s");
    auto response = Open("s");
    sessions_.publish("s", 1, 2);
    if (replace) {
      sessions_.replace("s");
    } else {
      sessions_.erase("s");
    }
    EXPECT_EQ(Drain(*response.stream, Clock::now()), (std::vector<std::string>{frame_of(1), frame_of(2), "end"}))
        << (replace ? "replace" : "delete");
  }
}

// Six watched sessions whose subscribers read nothing hold large events
// (about a MiB of text each) past the live channels' budget, here scaled
// down to 8 MiB; a seventh session's subscriber that reads after every batch
// gets every event of it, none skipped, and the account stays in its bound.
TEST_F(EventStreamTest, ASubscriberThatKeepsUpGetsEveryEventWhileSixOtherSessionsHoldLargeEvents) {
  constexpr std::uint64_t kBudget = 8ull * 1024 * 1024;
  const auto account = std::make_shared<BroadcastAccount>(kBudget);
  const AgentEvent large = events::ToolCallStart{"a", "Bash", Json(std::string(1 << 20, 'x')), Timestamp{}};
  std::vector<LiveEventSender> watched;
  std::vector<BroadcastReceiver<LiveFrame>> stalled;
  for (int i = 0; i < 6; ++i) {
    watched.emplace_back(account);
    stalled.push_back(watched.back().subscribe());
    for (int n = 0; n < 16; ++n) watched.back().send(large);
  }
  LiveEventSender followed(account);
  auto body = make_event_stream_body(followed.subscribe(), kBuilt);
  std::uint64_t next = 1;
  for (const std::uint64_t batch : {50, 200}) {
    std::vector<std::string> expected;
    for (std::uint64_t n = next; n < next + batch; ++n) {
      followed.send(numbered(n));
      expected.push_back(frame_of(n));
    }
    expected.push_back("pending");
    EXPECT_EQ(Drain(*body, kBuilt), expected) << "a batch of " << batch;
    EXPECT_LE(account->held(), kBudget);
    next += batch;
    // The large sessions go on between the batches.
    for (LiveEventSender& sender : watched) sender.send(large);
  }
  EXPECT_EQ(followed.held_bytes(), 0u) << "every event was taken";
}

// A thousand subscribers of one session must not hold a thousand copies of
// its events: every stream sends the one text the channel holds.
TEST_F(EventStreamTest, EverySubscribersFrameIsTheOneSharedTextOfTheEvent) {
  LiveEventSender sender;
  auto first = make_event_stream_body(sender.subscribe(), kBuilt);
  auto second = make_event_stream_body(sender.subscribe(), kBuilt);
  sender.send(numbered(1));
  BodyPoll a = first->poll(kBuilt);
  BodyPoll b = second->poll(kBuilt);
  ASSERT_EQ(a.kind, BodyPoll::Kind::Frame);
  ASSERT_EQ(b.kind, BodyPoll::Kind::Frame);
  EXPECT_EQ(a.frame.text(), frame_of(1));
  ASSERT_NE(a.frame.shared, nullptr);
  EXPECT_EQ(a.frame.shared, b.frame.shared);
}

TEST_F(EventStreamTest, KeepAliveAfterFifteenQuietSecondsCountedFromTheLastFrame) {
  struct Step {
    std::chrono::milliseconds at;
    bool publish;           // an event arrives just before this pull
    std::string expected;   // the frame, or "pending" with `due`
    std::chrono::milliseconds due;
  };
  const std::string keep_alive(kSseKeepAliveFrame);
  const std::vector<std::pair<std::string, std::vector<Step>>> schedules = {
      {"quiet stream",
       {{0ms, false, "pending", 15s},
        {14'999ms, false, "pending", 15s},
        {15s, false, keep_alive, 0ms},
        {15s, false, "pending", 30s},
        {30s, false, keep_alive, 0ms},
        {45'500ms, false, keep_alive, 0ms},
        {45'500ms, false, "pending", 60'500ms}}},
      {"an event at 10 s moves the keep-alive to 25 s",
       {{10s, true, frame_of(1), 0ms},
        {15s, false, "pending", 25s},
        {24'999ms, false, "pending", 25s},
        {25s, false, keep_alive, 0ms},
        {25s, false, "pending", 40s}}},
  };
  for (const auto& [name, steps] : schedules) {
    sessions_.create("s");
    auto receiver = sessions_.store.find("s")->read_blocking()->events_tx.subscribe();
    auto body = make_event_stream_body(std::move(receiver), kBuilt);
    for (const Step& step : steps) {
      if (step.publish) sessions_.publish("s", 1, 1);
      BodyPoll next = body->poll(kBuilt + step.at);
      if (step.expected == "pending") {
        ASSERT_EQ(next.kind, BodyPoll::Kind::Pending) << name << " at " << step.at.count();
        ASSERT_TRUE(next.deadline);
        EXPECT_EQ(*next.deadline, kBuilt + step.due) << name << " at " << step.at.count();
      } else {
        ASSERT_EQ(next.kind, BodyPoll::Kind::Frame) << name << " at " << step.at.count();
        EXPECT_EQ(next.frame.text(), step.expected) << name << " at " << step.at.count();
      }
    }
  }
}

}  // namespace
}  // namespace morva::server
