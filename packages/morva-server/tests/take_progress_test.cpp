// How far a client keeps up, measured at the least rate: a client that takes
// at or above it stays taking, one that trickles or takes nothing falls
// behind, time the server had nothing to send is forgiven, and bytes taken
// early never buy time ahead of now, but an HTTP/2 client's own window
// steps do; what a socket's client took is read off the socket when asked.
#include "base/take_progress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morva::server {
namespace {

using namespace std::chrono_literals;
using Clock = TakeProgress::Clock;

// What the client did during one second of a test's clock.
struct Second {
  std::uint64_t took = 0;                    // bytes taken in it
  Clock::duration server_waited = Clock::duration::zero();  // of it, the server had nothing
};

std::vector<Second> seconds(int count, Second each) { return std::vector<Second>(static_cast<std::size_t>(count), each); }

TEST(TakeProgress, FollowsWhatTheClientTookAtTheLeastRate) {
  struct Case {
    std::string name;
    std::vector<Second> timeline;  // from the start, one entry a second
    Clock::duration behind;        // at the end of the timeline
    bool taking;
  };
  const std::vector<Case> cases = {
      {"a client taking exactly the least rate stays at now", seconds(10, {kMinTakeRate}), 0s, true},
      {"a client taking faster stays at now", seconds(10, {1024 * 1024}), 0s, true},
      {"a client taking every other second at twice the rate stays taking",
       [] {
         std::vector<Second> out;
         for (int i = 0; i < 10; ++i) out.push_back({i % 2 == 0 ? 0 : 2 * kMinTakeRate});
         return out;
       }(),
       0s, true},
      {"a client trickling a byte a second falls behind as one that takes nothing",
       seconds(10, {1}), 10s - std::chrono::duration_cast<Clock::duration>(10 * 1s / double(kMinTakeRate)), false},
      {"a client that takes nothing falls behind by all the time", seconds(10, {}), 10s, false},
      {"a client taking half the rate falls behind by half the time", seconds(10, {kMinTakeRate / 2}), 5s, false},
      {"time the server had nothing to send is forgiven", seconds(10, {0, 1s}), 0s, true},
      {"only that time is forgiven", seconds(10, {0, 400ms}), 6s, false},
      {"bytes taken at once at the start buy no time ahead of now: a silence after them counts",
       [] {
         std::vector<Second> out = seconds(6, {});
         out.front().took = 600 * kMinTakeRate;  // ten minutes' worth
         return out;
       }(),
       5s, false},
      {"bytes taken at once later carry the mark ahead by their worth: a client reading in bursts takes",
       [] {
         std::vector<Second> out;
         for (int i = 1; i <= 30; ++i) out.push_back({i % 6 == 0 ? 8 * kMinTakeRate : 0});
         out.push_back({});
         return out;
       }(),
       0s, true},
      {"a burst just past the grace buys no more than the time followed past it: two minutes' worth, then nothing",
       [] {
         std::vector<Second> out = seconds(8, {});
         out[2].took = 120 * kMinTakeRate;
         return out;
       }(),
       4s, false},
      {"a step buys at most kStepLeadMost, however much it is worth",
       [] {
         std::vector<Second> out = seconds(60, {});
         out[29].took = 600 * kMinTakeRate;
         return out;
       }(),
       60s - 30s - kStepLeadMost, false},
      {"a burst buys its worth and no more", [] {
         std::vector<Second> out = seconds(20, {});
         out[4].took = 3 * kMinTakeRate;
         return out;
       }(),
       17s, false},
      {"behind by less than the grace is taking", [] {
         std::vector<Second> out = seconds(5, {kMinTakeRate});
         out.push_back({});
         return out;
       }(),
       1s, true},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now() - 1h;
    TakeProgress progress(start);
    EXPECT_EQ(progress.started(), start) << c.name;
    Clock::time_point now = start;
    Clock::duration ahead = Clock::duration::zero();
    for (const Second& second : c.timeline) {
      now += 1s;
      if (second.took > 0) progress.took(second.took, now);
      if (second.server_waited > Clock::duration::zero()) progress.server_waited(second.server_waited, now);
      // The mark passes the moment it is read at by no more than the most
      // the client took at once, and not at all for what it took within the
      // grace.
      if (now - start >= kTakingGrace) {
        ahead = std::max(ahead, std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(double(second.took) / double(kMinTakeRate))));
      }
      EXPECT_LE(progress.kept_up_to(), now + ahead) << c.name;
    }
    const auto tolerance = std::chrono::duration_cast<Clock::duration>(1ms);
    EXPECT_NEAR(std::chrono::duration<double>(progress.behind(now)).count(),
                std::chrono::duration<double>(c.behind).count(), std::chrono::duration<double>(tolerance).count())
        << c.name;
    EXPECT_EQ(progress.taking(now), c.taking) << c.name;
  }
}

// An HTTP/2 client's window, judged by its own steps: clients open half
// the window once they used it, seconds apart at the rate. Such a client
// takes all along from its first step on, whatever the size of its steps up
// to the window; one that opens less than the rate falls behind, and one
// that opens a byte a second or never opens it again does not pass for a
// taker.
TEST(TakeProgress, AWindowReopenedInStepsIsJudgedByTheClientsOwnSteps) {
  constexpr std::uint64_t kWindow = 1024 * 1024;
  struct Case {
    std::string name;
    int step_every;          // seconds between two steps (0: none)
    std::uint64_t step;      // bytes each step opens
    bool taking;             // from the first step on to the end
  };
  const std::vector<Case> cases = {
      {"half-window steps 8 s apart at the least rate", 8, kWindow / 2, true},
      {"whole-window steps 16 s apart at the least rate", 16, kWindow, true},
      {"quarter-window steps 4 s apart at the least rate", 4, kWindow / 4, true},
      {"half-window steps 10 s apart, below the rate", 10, kWindow / 2, false},
      {"a byte a second", 1, 1, false},
      {"the first window, never opened again", 0, 0, false},
  };
  constexpr int kSeconds = 200;
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now() - 1h;
    TakeProgress progress(start);
    // The first window fills at once, whether the client reads or not.
    progress.took_in_window(kWindow, kWindow, false, start);
    bool always_taking = true;
    for (int second = 1; second <= kSeconds; ++second) {
      const Clock::time_point now = start + std::chrono::seconds(second);
      if (c.step_every == 0 || second % c.step_every != 0) continue;
      progress.took_in_window(c.step, kWindow, true, now);
      // Judged just before the next step, when it is furthest behind.
      if (second + c.step_every <= kSeconds) {
        always_taking = always_taking && progress.taking(now + std::chrono::seconds(c.step_every) - 1ms);
      }
    }
    const Clock::time_point end = start + std::chrono::seconds(kSeconds);
    if (c.taking) {
      EXPECT_TRUE(always_taking) << c.name;
    } else {
      EXPECT_FALSE(progress.taking(end + std::chrono::seconds(c.step_every))) << c.name;
    }
    // A step buys at most its window ahead of now.
    EXPECT_LE(progress.kept_up_to(), end + std::chrono::seconds(kWindow / kMinTakeRate)) << c.name;
  }
}

// Of those not taking, who gives way first is told by what each took lately:
// bytes leave the order's first key once they are a window old, and stay in
// its second.
TEST(TakeProgress, WhatAClientTookLatelyLeavesItsOrderOnceAWindowOld) {
  const Clock::time_point start = Clock::now() - 1h;
  const Clock::time_point burst = start + 3s;
  TakeProgress progress(start);
  auto order_at = [&](Clock::time_point now) { return progress.give_way_order(now); };
  progress.took(100 * kGiveWayShareBytes, burst);
  EXPECT_EQ(order_at(burst).recent_shares, 100u);
  EXPECT_EQ(order_at(burst + kRecentWindow - kRecentWindow / kRecentBuckets).recent_shares, 100u);
  EXPECT_EQ(order_at(burst + kRecentWindow).recent_shares, 0u) << "a window old";
  EXPECT_EQ(order_at(burst + kRecentWindow).shares, 100u) << "what it took in all stays";
  // Taken a window later, in the slice the burst's bytes were counted in.
  progress.took(11 * kGiveWayShareBytes - 1, burst + kRecentWindow);
  EXPECT_EQ(order_at(burst + kRecentWindow).recent_shares, 10u);
  // A report that comes late counts in all, never in a slice it is not of.
  progress.took(50 * kGiveWayShareBytes, burst);
  EXPECT_EQ(order_at(burst + kRecentWindow).recent_shares, 10u);
  EXPECT_EQ(order_at(burst + kRecentWindow).shares, 160u);
  EXPECT_EQ(order_at(burst + 2 * kRecentWindow).recent_shares, 0u);
}

// How long a client took nothing at all: what ends an answer where nobody
// needs its room, however slowly the client takes.
TEST(TakeProgress, QuietIsTimeInWhichTheClientTookNothingAtAll) {
  const Clock::time_point start = Clock::now() - 1h;
  TakeProgress progress(start);
  EXPECT_EQ(progress.quiet_for(start + 30s), 30s) << "nothing taken since its start";
  progress.took(1, start + 30s);
  EXPECT_EQ(progress.quiet_for(start + 30s), 0s) << "a byte is not nothing";
  EXPECT_EQ(progress.quiet_for(start + 50s), 20s);
  progress.server_waited(15s, start + 50s);
  EXPECT_EQ(progress.quiet_for(start + 50s), 5s) << "time the server had nothing to send is not the client's";
  // A reader far below the rate, taking a little every second, is behind
  // but never quiet for long.
  for (int second = 51; second <= 110; ++second) progress.took(1024, start + std::chrono::seconds(second));
  EXPECT_EQ(progress.quiet_for(start + 110s), 0s);
  EXPECT_FALSE(progress.taking(start + 110s));
}

// Two ends of a loopback TCP connection: the server's (non-blocking) writes,
// the client's reads.
class LoopbackPair {
 public:
  explicit LoopbackPair(int client_receive_buffer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer, sizeof client_receive_buffer);
    connected_ = ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(server_, F_SETFL, ::fcntl(server_, F_GETFL) | O_NONBLOCK);
  }
  ~LoopbackPair() {
    ::close(client_);
    ::close(server_);
  }
  bool connected() const { return connected_ && server_ >= 0; }
  int server() const { return server_; }
  int client() const { return client_; }
  // Writes what the server's socket takes now of `bytes` more.
  std::size_t WriteNow(std::size_t bytes) {
    const std::string chunk(64 * 1024, 'x');
    std::size_t written = 0;
    while (written < bytes) {
      const ssize_t n = ::send(server_, chunk.data(), std::min(chunk.size(), bytes - written), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    return written;
  }

 private:
  int client_ = -1;
  int server_ = -1;
  bool connected_ = false;
};

// Waits for `done`, with `limit` as a failure guard.
template <class Done>
bool WaitUntil(Done done, Clock::duration limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A socket that holds a slow reader's bytes reports room only after a large
// drain: judged by its writes, such a reader looks idle. Judged by what left
// the socket, a reader that drains it slowly but steadily is taking all
// along, though no write completes meanwhile, and one that stops is quiet
// from then on. Each owner of the output learns of its own bytes alone.
TEST(SocketTakeProbe, AReaderWhoseSocketDrainsSlowlyButSteadilyIsTaking) {
  LoopbackPair pair(16 * 1024);
  ASSERT_TRUE(pair.connected());
  // Followed for the grace already: it must show that it takes.
  auto reader = std::make_shared<TakeProgress>(Clock::now() - kTakingGrace);
  auto after = std::make_shared<TakeProgress>(Clock::now() - kTakingGrace);
  auto whole = std::make_shared<TakeProgress>(Clock::now() - kTakingGrace);
  auto probe = std::make_shared<SocketTakeProbe>(pair.server(), whole);
  reader->follow_with(probe);
  after->follow_with(probe);
  whole->follow_with(probe);
  // One burst, as much as the socket takes, and no write after it; then
  // another owner's bytes behind them.
  const std::size_t burst = pair.WriteNow(1024 * 1024);
  ASSERT_GT(burst, 3 * 2 * kMinTakeRate + 64 * 1024) << "the socket took too little to hold the reader's bytes";
  probe->queued(burst, reader);
  probe->written(burst);
  probe->queued(1, after);
  ASSERT_EQ(pair.WriteNow(1), 1u);
  probe->written(1);

  // Twice the least rate, a slice every 20 ms, for 3 s.
  constexpr std::size_t kSlice = 2 * kMinTakeRate / 50;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> read{0};
  std::thread client([&] {
    std::vector<char> buffer(kSlice);
    for (auto next = Clock::now(); !stop && read < 3 * 2 * kMinTakeRate; next += 20ms) {
      const ssize_t n = ::recv(pair.client(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      read += static_cast<std::size_t>(n);
      std::this_thread::sleep_until(next);
    }
  });
  bool always_taking = true;
  const Clock::time_point began = Clock::now();
  while (Clock::now() - began < 3s && !stop) {
    always_taking = always_taking && reader->taking();
    EXPECT_LT(reader->quiet_for(), 1s);
    std::this_thread::sleep_for(100ms);
  }
  client.join();
  EXPECT_TRUE(always_taking) << "a reader draining " << read << " bytes in 3 s looked idle";
  EXPECT_TRUE(whole->taking()) << "the connection's own progress follows every byte";
  EXPECT_FALSE(after->taking()) << "bytes behind the reader's are not taken before the reader's";
  EXPECT_GE(after->quiet_for(), kTakingGrace);

  // Stopped: from the last byte it took on, it is quiet and falls behind.
  EXPECT_TRUE(WaitUntil([&] { return !reader->taking(); }, 10s)) << "a reader that stopped still takes";
  EXPECT_GE(reader->quiet_for(), kTakingGrace - 500ms);

  // Once the socket is let go, its number is not read again.
  probe->detach();
  const auto behind = reader->behind();
  std::vector<char> rest(256 * 1024);
  while (::recv(pair.client(), rest.data(), rest.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_GE(reader->behind(), behind);
}

}  // namespace
}  // namespace morva::server
