#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channels/async.h"
#include "base/channels/bounded.h"
#include "base/channels/broadcast.h"
#include "base/channels/watch.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Everything a receiver can take right now, as text: "v3", "lag2", "closed".
template <class T>
std::vector<std::string> drain(BroadcastReceiver<T>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.is_empty()) return out;
    if (r.is_closed()) {
      out.push_back("closed");
      return out;
    }
    out.push_back(r.is_lagged() ? "lag" + std::to_string(r.skipped) : "v" + std::to_string(*r.value));
  }
}

std::vector<std::string> values(int from, int to, std::vector<std::string> tail = {}) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("v" + std::to_string(i));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// What a receiver that read nothing during `sends` sends finds afterwards.
std::vector<std::string> lagged(int lost, int sends) {
  auto out = values(lost, sends);
  out.insert(out.begin(), "lag" + std::to_string(lost));
  return out;
}

TEST(BroadcastChannel, SlowReceiverLearnsExactlyHowManyItLost) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sends;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"exactly full: nothing lost", 256, 256, values(0, 256)},
      {"one over: the oldest is lost", 256, 257, lagged(1, 257)},
      {"far behind", 256, 1000, lagged(744, 1000)},
      {"capacity one", 1, 5, {"lag4", "v4"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = broadcast_channel<int>(c.capacity);
    for (int i = 0; i < c.sends; ++i) EXPECT_EQ(tx.send(i), 1u) << c.name;
    EXPECT_EQ(drain(rx), c.expected) << c.name;
  }
}

TEST(BroadcastChannel, ReceiversSeeOnlyWhatWasSentAfterTheySubscribed) {
  auto [tx, first] = broadcast_channel<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(drain(first), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"v2"}));
}

TEST(BroadcastChannel, SendWithoutReceiversKeepsNothing) {
  auto tx = broadcast_channel<int>(8).first;
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"v2"}));
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.send(3), 0u);
  auto again = tx.subscribe();
  EXPECT_TRUE(drain(again).empty());
}

TEST(BroadcastChannel, ReceiversKeepTheirOwnPace) {
  auto [tx, fast] = broadcast_channel<int>(4);
  auto slow = tx.subscribe();
  for (int i = 0; i < 6; ++i) {
    tx.send(i);
    auto r = fast.try_recv();
    ASSERT_TRUE(r.is_value());
    EXPECT_EQ(*r.value, i);
  }
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"lag2", "v2", "v3", "v4", "v5"}));
  EXPECT_TRUE(drain(fast).empty());
}

TEST(BroadcastChannel, ClosesAfterTheHeldValuesOnceTheLastSenderIsGone) {
  auto [tx, rx] = broadcast_channel<int>(8);
  std::optional<BroadcastSender<int>> second(tx);
  tx.send(1);
  {
    auto gone = std::move(tx);
  }
  second->send(2);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"v1", "v2"})) << "one sender still alive";
  second.reset();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"closed"}));

  auto [tx2, rx2] = broadcast_channel<int>(8);
  tx2.send(7);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(drain(rx2), (std::vector<std::string>{"v7", "closed"}));
}

// A channel bounded in bytes, each value costing its own number of bytes:
// past the bound the oldest go and a receiver that read nothing is told how
// many, while the newest is always held.
TEST(BroadcastChannel, ByteBoundDropsTheOldestAndKeepsTheNewest) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<int> sends;
    std::vector<std::string> expected;
    std::uint64_t held_after;
  };
  constexpr std::uint64_t kBound = 100;
  const Case cases[] = {
      {"exactly at the bound: nothing lost", 256, {10, 20, 30, 40}, {"v10", "v20", "v30", "v40"}, 100},
      {"one byte over: the oldest goes", 256, {10, 20, 30, 41}, {"lag1", "v20", "v30", "v41"}, 91},
      {"over by far: several go", 256, {40, 40, 40, 40, 90}, {"lag4", "v90"}, 90},
      {"a value over the bound is held alone", 256, {10, 150}, {"lag1", "v150"}, 150},
      {"smaller values push a large one out", 256, {150, 1, 2}, {"lag1", "v1", "v2"}, 3},
      {"the count still bounds", 3, {1, 2, 3, 4, 5}, {"lag2", "v3", "v4", "v5"}, 12},
  };
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value); };
  for (const auto& c : cases) {
    auto [tx, rx] = broadcast_channel<int>(c.capacity, kBound, cost);
    for (int value : c.sends) {
      EXPECT_EQ(tx.send(value), 1u) << c.name;
      EXPECT_LE(tx.held_bytes(), std::max<std::uint64_t>(kBound, value)) << c.name;
    }
    EXPECT_EQ(tx.held_bytes(), c.held_after) << c.name;
    EXPECT_EQ(drain(rx), c.expected) << c.name;
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.held_bytes(), 0u) << c.name << ": nobody left to read them";
  }

  // A receiver that keeps up gets every value, however large.
  auto [tx, rx] = broadcast_channel<int>(256, kBound, cost);
  for (int value : {150, 150, 150}) {
    tx.send(value);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"v150"}));
  }
}

// Channels that share an account hold at most its budget together beside
// the newest value of each, however many receivers read nothing; a receiver
// that keeps up still gets every value, and what a channel held leaves the
// account when its receivers or the channel go.
TEST(BroadcastChannel, ChannelsOfOneAccountShareItsBudget) {
  constexpr std::uint64_t kChannelBound = 100;
  constexpr std::uint64_t kBudget = 250;
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value); };
  const auto account = std::make_shared<BroadcastAccount>(kBudget);
  struct Followed {
    BroadcastSender<int> tx;
    BroadcastReceiver<int> rx;
  };
  std::vector<Followed> channels;
  for (int i = 0; i < 8; ++i) {
    auto [tx, rx] = broadcast_channel<int>(256, kChannelBound, cost, account);
    channels.push_back({std::move(tx), std::move(rx)});
  }
  // Every channel alone stays within its own bound; together, past the
  // budget, each that sends keeps its newest.
  for (int round = 0; round < 10; ++round) {
    for (Followed& channel : channels) {
      channel.tx.send(30);
      EXPECT_LE(account->held(), kBudget + 8 * 30) << "round " << round;
    }
  }
  std::uint64_t held = 0;
  for (Followed& channel : channels) held += channel.tx.held_bytes();
  EXPECT_EQ(account->held(), held);
  EXPECT_LE(held, kBudget + 8 * 30);

  // Over the budget a reader that keeps up loses nothing.
  Followed& first = channels.front();
  drain(first.rx);
  for (int value : {40, 41, 42}) {
    first.tx.send(value);
    EXPECT_EQ(drain(first.rx), (std::vector<std::string>{"v" + std::to_string(value)}));
  }

  // Receivers gone and channels gone give their share back.
  { auto gone = std::move(channels.back().rx); }
  channels.pop_back();
  held = 0;
  for (Followed& channel : channels) held += channel.tx.held_bytes();
  EXPECT_EQ(account->held(), held);
  channels.clear();
  EXPECT_EQ(account->held(), 0u);
}

// A held value costs its own number of bytes; what the channel holds is
// watched after every step of two receivers taking values at their own pace
// and leaving: a value stays exactly until the last receiver that was there
// when it was sent has taken it or gone.
TEST(BroadcastChannel, AValueIsReleasedOnceEveryReceiverHasTakenIt) {
  struct Step {
    const char* what;  // "+N" sends N, "a"/"b" takes one value, "-b" drops b, "b=" subscribes b again
    std::uint64_t held_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"both take each value in turn", {{"+10", 10}, {"a", 10}, {"b", 0}, {"+20", 20}, {"b", 20}, {"a", 0}}},
      {"one ahead, the other catching up",
       {{"+10", 10}, {"+20", 30}, {"+30", 60}, {"a", 60}, {"a", 60}, {"b", 50}, {"b", 30}, {"a", 30}, {"b", 0}}},
      {"the slower one leaves: what only it needed goes", {{"+10", 10}, {"+20", 30}, {"a", 30}, {"-b", 20}, {"a", 0}}},
      {"a late subscriber waits only for what follows",
       {{"-b", 0}, {"+10", 10}, {"b=", 10}, {"+20", 30}, {"a", 20}, {"a", 20}, {"b", 0}}},
      {"the faster one leaves: nothing of the slower one's goes", {{"+10", 10}, {"a", 10}, {"-a", 10}, {"b", 0}}},
  };
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value); };
  for (const auto& c : cases) {
    auto [tx, first] = broadcast_channel<int>(256, 1000, cost);
    std::optional<BroadcastReceiver<int>> a(std::move(first)), b(tx.subscribe());
    for (const Step& step : c.steps) {
      const std::string what = step.what;
      if (what[0] == '+') {
        tx.send(std::stoi(what.substr(1)));
      } else if (what == "a" || what == "b") {
        EXPECT_TRUE((what == "a" ? a : b)->try_recv().is_value()) << c.name << ", " << what;
      } else if (what == "-a" || what == "-b") {
        (what == "-a" ? a : b).reset();
      } else {
        b.emplace(tx.subscribe());
      }
      EXPECT_EQ(tx.held_bytes(), step.held_after) << c.name << ", after " << what;
    }
  }
}

// Channels of one account, each value costing its own number of bytes:
// "x+40" sends 40 on channel x, "x?" has x's receiver take all it can. Past
// the budget the values sent longest ago by any channel go first, so a
// receiver that reads nothing loses before one that keeps up.
TEST(BroadcastChannel, PastTheAccountBudgetTheOldestUnreadValuesOfAllChannelsGoFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::vector<std::string>> left;  // what x, y and z then find
    std::uint64_t held_after;                    // by the account, before that
  };
  constexpr std::uint64_t kBudget = 100;
  const Case cases[] = {
      {"within the budget nothing goes", {"x+40", "y+30", "z+30"}, {{"v40"}, {"v30"}, {"v30"}}, 100},
      {"the oldest goes, whichever channel sent it",
       {"x+40", "x+41", "y+30"}, {{"lag1", "v41"}, {"v30"}, {}}, 71},
      {"a reader that keeps up holds nothing, so a stalled one loses",
       {"x+40", "x+41", "y+50", "y?", "y+50", "y?", "y+50", "y?", "z+30"},
       {{"lag1", "v41"}, {}, {"v30"}}, 71},
      {"reads release before the budget is reached",
       {"x+60", "x?", "x+60", "x?", "x+60", "y+40"}, {{"v60"}, {"v40"}, {}}, 100},
      {"several old values go for one large new one",
       {"x+20", "y+20", "x+20", "y+20", "z+90"}, {{"lag2"}, {"lag2"}, {"v90"}}, 90},
      {"a value past the budget is held alone, then goes first",
       {"x+150", "y+10"}, {{"lag1"}, {"v10"}, {}}, 10},
  };
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value); };
  for (const auto& c : cases) {
    const auto account = std::make_shared<BroadcastAccount>(kBudget);
    std::vector<std::pair<BroadcastSender<int>, BroadcastReceiver<int>>> channels;
    for (int i = 0; i < 3; ++i) channels.push_back(broadcast_channel<int>(256, 1000, cost, account));
    for (const std::string& step : c.steps) {
      auto& [tx, rx] = channels[step[0] - 'x'];
      if (step[1] == '?') {
        drain(rx);
      } else {
        tx.send(std::stoi(step.substr(2)));
      }
      EXPECT_LE(account->held(), std::max<std::uint64_t>(kBudget, 150)) << c.name << ", after " << step;
    }
    EXPECT_EQ(account->held(), c.held_after) << c.name;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      EXPECT_EQ(drain(channels[i].second), c.left[i]) << c.name << ", channel " << char('x' + i);
    }
    EXPECT_EQ(account->held(), 0u) << c.name << ": everything was taken";
  }
}

// Writers that take values and stall on them (as event streams whose
// clients stop reading), over two channels of one account: x followed by
// writers a and b, y by c. Values are shared texts, so a channel and the
// writers holding one text count it once. Steps: "x+40" sends 40 bytes on x;
// "a>" has a take its next value and stall on it; "a." ends a's write;
// "a?" has a take everything and write it at once. A writer the account
// ends lets go at once (its stall and its receiver), as a connection does.
TEST(BroadcastChannel, PastTheAccountBudgetTheWriterStalledLongestIsEnded) {
  using Text = std::shared_ptr<const std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string ended;        // writers ended, in order
    std::uint64_t held_after;  // by the account once the steps ran
    std::string b_took;       // the sizes b wrote, as "40,40"
  };
  constexpr std::uint64_t kBudget = 100;
  const Case cases[] = {
      {"within the budget a stall ends nobody", {"x+40", "a>", "b?"}, "", 40, "40"},
      {"one text held by the channel and two stalled writers counts once",
       {"x+60", "a>", "b>"}, "", 60, "60"},
      {"the writer stalled longest is ended; the one that keeps up loses nothing",
       {"x+40", "a>", "b?", "x+30", "b?", "x+30", "b?", "x+30", "b?", "x+30", "b?"}, "a", 0, "40,30,30,30,30"},
      {"a stall that ends frees what its writer held at once",
       {"y+70", "c>", "x+50", "b?", "a?"}, "c", 0, "50"},
      {"an unread value older than every stall goes before any writer is ended",
       {"x+50", "y+30", "c>", "y+40"}, "", 70, ""},
      {"a writer whose write went out is no longer stalled", {"y+70", "c>", "c.", "x+50", "a?", "b?"}, "", 0, "50"},
      {"of two stalled writers the one stalled longer goes, whichever channel",
       {"y+40", "c>", "x+50", "a?", "b>", "x+20"}, "c", 70, "50"},
  };
  const BroadcastCost<Text> cost = [](const Text& text) { return static_cast<std::uint64_t>(text->size()); };
  for (const auto& c : cases) {
    const auto account = std::make_shared<BroadcastAccount>(kBudget);
    auto [x, a_rx] = broadcast_channel<Text>(256, 1000, cost, account);
    auto [y, c_rx] = broadcast_channel<Text>(256, 1000, cost, account);
    struct Writer {
      std::optional<BroadcastReceiver<Text>> rx;
      Text writing;  // held while stalled, as a connection holds what it writes
      BroadcastAccount::Stall stall;
      std::vector<std::size_t> wrote;
    };
    std::map<char, Writer> writers;
    writers['a'].rx.emplace(std::move(a_rx));
    writers['b'].rx.emplace(x.subscribe());
    writers['c'].rx.emplace(std::move(c_rx));
    std::string ended;
    std::vector<char> to_end;
    auto take = [&](Writer& w) -> std::optional<Text> {
      if (!w.rx) return std::nullopt;
      for (;;) {
        auto r = w.rx->try_recv();
        if (r.is_lagged()) continue;
        if (!r.is_value()) return std::nullopt;
        w.wrote.push_back((*r.value)->size());
        return std::move(*r.value);
      }
    };
    for (const std::string& step : c.steps) {
      if (step[1] == '+') {
        (step[0] == 'x' ? x : y).send(std::make_shared<const std::string>(std::stoul(step.substr(2)), '.'));
      } else {
        Writer& w = writers[step[0]];
        if (step[1] == '>') {
          if (auto text = take(w)) {
            const BroadcastAccount::Piece piece{text->get(), cost(*text)};
            const char name = step[0];
            w.stall = BroadcastAccount::stall(account, std::span(&piece, 1), [&to_end, name] { to_end.push_back(name); });
            w.writing = std::move(*text);
          }
        } else if (step[1] == '.') {
          w.stall = {};
          w.writing.reset();
        } else {
          while (take(w)) {
          }
        }
      }
      for (const char name : std::exchange(to_end, {})) {
        ended += name;
        writers[name].stall = {};
        writers[name].writing.reset();
        writers[name].rx.reset();
      }
      EXPECT_LE(account->held(), kBudget) << c.name << ", after " << step;
    }
    EXPECT_EQ(ended, c.ended) << c.name;
    EXPECT_EQ(account->held(), c.held_after) << c.name;
    std::string b_took;
    for (const std::size_t size : writers['b'].wrote) b_took += (b_took.empty() ? "" : ",") + std::to_string(size);
    EXPECT_EQ(b_took, c.b_took) << c.name;
    writers.clear();
    EXPECT_EQ(account->held(), 0u) << c.name << ": nothing left to hold";
    EXPECT_EQ(account->stalls(), 0u) << c.name;
  }
}

// Stalled writers that carry their clients' progress, beside a channel
// whose one receiver reads nothing (values cost their number of bytes). Each
// writer is followed since `followed` ago and its client kept up to `behind`
// ago; "a" stalls writer a on 40 bytes of its own, "x+40" sends 40 bytes.
// Past the budget the client behind longest pays, whenever it stalled, a
// value counting as behind since it was sent; a writer whose client has been
// followed for the grace and takes is spared, a newer one has not shown it
// takes yet. Of clients that do not take, the one that took less pays first:
// a reader slower than the rate keeps its place however long it reads, and
// one whose kernel took megabytes at once, handing them on slowly, is not
// taken for a client that took nothing.
TEST(BroadcastChannel, PastTheAccountBudgetTheClientThatTookNothingLongestPays) {
  using namespace std::chrono_literals;
  using Clock = TakeProgress::Clock;
  struct Writer {
    char name;
    Clock::duration followed;
    Clock::duration behind;
    std::uint64_t took = 0;  // bytes, when it began to be followed
    std::uint64_t burst = 0;  // bytes, taken at once 2.5 s after it began, just past its grace
  };
  struct Case {
    const char* name;
    std::vector<Writer> writers;
    std::vector<std::string> steps;
    std::string ended;        // writers ended, in order
    std::size_t values_left;  // of those sent, still held for the receiver
    std::uint64_t held_after;
  };
  constexpr std::uint64_t kBudget = 100;
  const Case cases[] = {
      {"the writer behind longest goes, whenever it stalled; a taker that stalled first never",
       {{'a', 10s, 0s}, {'b', 10s, 5s}, {'c', 10s, 8s}, {'d', 10s, 3s}}, {"a", "b", "c", "d"}, "cb", 0, 80},
      {"writers whose clients take are spared, though the account stays short",
       {{'a', 10s, 0s}, {'b', 10s, 1s}, {'c', 10s, 0s}}, {"a", "b", "c"}, "", 0, 120},
      {"a newcomer has not shown that it takes: it goes before a taker that stalled first",
       {{'a', 10s, 0s}, {'b', 10s, 0s}, {'n', 0s, 0s}}, {"a", "b", "n"}, "n", 0, 80},
      {"newcomers go by how far their clients kept up",
       {{'m', 1500ms, 1500ms}, {'n', 1s, 200ms}, {'o', 0s, 0s}}, {"m", "n", "o"}, "m", 0, 80},
      {"a client behind since before a value was sent goes before the value",
       {{'a', 10s, 0s}, {'b', 10s, 5s}}, {"x+40", "a", "b"}, "b", 1, 80},
      {"a value sent before a newcomer stalled goes before it",
       {{'a', 10s, 0s}, {'n', 0s, 0s}}, {"x+40", "a", "n"}, "", 0, 80},
      {"with only takers stalled, values go",
       {{'a', 10s, 0s}, {'b', 10s, 0s}}, {"x+40", "x+30", "a", "b"}, "", 0, 80},
      {"a slow reader behind for long goes after a newer client that took less",
       {{'a', 10s, 0s}, {'s', 100s, 75s, 1'600'000}, {'n', 10s, 10s, 4096}}, {"a", "s", "n"}, "n", 0, 80},
      {"a client whose kernel took 7 MB at once goes after a newcomer that took its 4 KiB",
       {{'c', 10s, 9s, 7'000'000}, {'a', 10s, 0s}, {'n', 1s, 1s, 4096}}, {"c", "a", "n"}, "n", 0, 80},
      {"clients that took as little go by how far they kept up",
       {{'a', 10s, 0s}, {'m', 30s, 20s, 4096}, {'n', 30s, 25s, 8192}}, {"a", "m", "n"}, "n", 0, 80},
      {"a client that took a burst 37 s ago and nothing since goes before a newcomer that took 7 MB lately",
       {{'a', 10s, 0s}, {'b', 40s, 40s, 4 << 20, 8'000'000}, {'c', 8s, 7s, 7'000'000}}, {"a", "b", "c"}, "b", 0, 80},
      // Its mark moved on half a second after it stalled: still behind the
      // others, it must not be passed over for the one after it.
      {"a client behind longest that took a little after it stalled still goes first",
       {{'m', 10s, 6s}, {'n', 10s, 4s}, {'p', 10s, 3s}}, {"m", "n", "m+32768", "p"}, "m", 0, 80},
  };
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value); };
  for (const auto& c : cases) {
    const auto account = std::make_shared<BroadcastAccount>(kBudget);
    auto [tx, rx] = broadcast_channel<int>(256, 1000, cost, account);
    std::map<char, BroadcastAccount::Stall> stalls;
    std::map<char, std::shared_ptr<TakeProgress>> progresses;
    std::string ended;
    std::vector<char> to_end;
    for (const std::string& step : c.steps) {
      if (step[0] == 'x') {
        tx.send(std::stoi(step.substr(2)));
      } else if (step.size() > 1 && step[1] == '+') {
        // A stalled writer's client takes bytes: its mark moves on.
        progresses.at(step[0])->took(std::stoull(step.substr(2)));
      } else {
        const char name = step[0];
        const Writer& w = *std::find_if(c.writers.begin(), c.writers.end(),
                                        [name](const Writer& writer) { return writer.name == name; });
        // Made as it stalls: its mark is never older than a value sent before.
        const Clock::time_point now = Clock::now();
        auto progress = std::make_shared<TakeProgress>(now - w.followed);
        progress->took(w.took, now - w.followed);
        progress->server_waited(w.followed - w.behind, now);
        progress->took(w.burst, now - w.followed + 2500ms);
        progresses[name] = progress;
        const BroadcastAccount::Piece piece{nullptr, 40};
        stalls[name] = BroadcastAccount::stall(
            account, std::span(&piece, 1), [&to_end, name] { to_end.push_back(name); }, std::move(progress));
      }
      for (const char name : std::exchange(to_end, {})) {
        ended += name;
        stalls.erase(name);
      }
    }
    EXPECT_EQ(ended, c.ended) << c.name;
    EXPECT_EQ(account->held(), c.held_after) << c.name;
    std::size_t left = 0;
    for (const std::string& got : drain(rx)) left += got.starts_with("v");
    EXPECT_EQ(left, c.values_left) << c.name;
    stalls.clear();
    EXPECT_EQ(account->held(), 0u) << c.name;
    EXPECT_EQ(account->stalls(), 0u) << c.name;
  }
}

// Writers on threads of their own that stall on shared texts, are ended by
// the account from whichever thread sheds, and start over on a new
// receiver, beside senders and a reader that keeps up: no deadlock, and once
// all are gone nothing stays counted (run under `make tsan` as well).
TEST(BroadcastChannel, StalledWritersEndedFromOtherThreadsLeaveNothingCounted) {
  using Text = std::shared_ptr<const std::string>;
  // Less than four stalled writers hold: endings are the common case.
  constexpr std::uint64_t kBudget = 400;
  const BroadcastCost<Text> cost = [](const Text& text) { return static_cast<std::uint64_t>(text->size()); };
  const auto account = std::make_shared<BroadcastAccount>(kBudget);
  auto [tx, keeper] = broadcast_channel<Text>(256, 100'000, cost, account);
  std::atomic<bool> sending{true};
  std::atomic<int> ended{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::optional<BroadcastReceiver<Text>> rx(tx.subscribe());
      auto told = std::make_shared<std::atomic<bool>>(false);
      BroadcastAccount::Stall stall;
      Text writing;
      for (int i = 0; sending.load(); ++i) {
        if (told->load()) {
          // As a connection does once its socket is cut: let go, come back.
          stall = {};
          writing.reset();
          rx.emplace(tx.subscribe());
          told = std::make_shared<std::atomic<bool>>(false);
          ended.fetch_add(1);
        }
        auto r = rx->try_recv();
        if (!r.is_value()) {
          std::this_thread::yield();
          continue;
        }
        stall = {};
        writing = std::move(*r.value);
        if ((i + w) % 3 != 0) continue;  // written at once
        const BroadcastAccount::Piece piece{writing.get(), cost(writing)};
        stall = BroadcastAccount::stall(account, std::span(&piece, 1), [told] { told->store(true); });
      }
    });
  }
  // Sends go on until some writer was ended, however the threads are
  // scheduled (on a loaded machine the writers may barely run meanwhile).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 20'000 || (ended.load() == 0 && std::chrono::steady_clock::now() < until); ++i) {
    tx.send(std::make_shared<const std::string>(50 + i % 200, 'e'));
    while (keeper.try_recv().is_value()) {
    }
  }
  sending = false;
  for (auto& writer : writers) writer.join();
  EXPECT_GT(ended.load(), 0);
  EXPECT_EQ(account->stalls(), 0u);
  while (!keeper.try_recv().is_empty()) {
  }
  EXPECT_EQ(account->held(), 0u);
}

// Six channels of large values and one of small ones share an account, as
// six watched sessions of large tool events beside one of notifications. Their
// large values, read or not, must not cost the small channel's reader a
// value: it reads after each batch sent to it.
TEST(BroadcastChannel, AReceiverThatKeepsUpGetsEveryValueWhileOtherChannelsHoldLargeOnes) {
  constexpr std::uint64_t kBudget = 1000;      // the account shared by all channels
  constexpr std::uint64_t kChannelBound = 400;  // what one channel may hold
  constexpr int kLarge = 100'000;               // costs 100: four fill a channel
  // A value's cost is its thousands.
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value / 1000); };
  for (const bool large_read : {true, false}) {
    const std::string name = large_read ? "large values read" : "large values unread";
    const auto account = std::make_shared<BroadcastAccount>(kBudget);
    std::vector<std::pair<BroadcastSender<int>, BroadcastReceiver<int>>> large;
    for (int i = 0; i < 6; ++i) large.push_back(broadcast_channel<int>(256, kChannelBound, cost, account));
    for (auto& [tx, rx] : large) {
      for (int i = 0; i < 16; ++i) {
        tx.send(kLarge + i);
        if (large_read) EXPECT_EQ(drain(rx), (std::vector<std::string>{"v" + std::to_string(kLarge + i)})) << name;
      }
    }
    auto [tx, rx] = broadcast_channel<int>(256, kChannelBound, cost, account);
    for (const int batch : {50, 200, 1}) {
      for (int i = 0; i < batch; ++i) tx.send(1000 + i);  // costs 1 each
      EXPECT_EQ(drain(rx), values(1000, 1000 + batch)) << name << ", a batch of " << batch;
    }
    EXPECT_EQ(tx.held_bytes(), 0u) << name;
  }
}

// Senders, readers and receivers that leave, on threads of their own over
// channels of one account kept past its budget: shedding another channel's
// values while that channel sends or is read must neither deadlock nor lose
// count of what is held.
TEST(BroadcastChannel, ChannelsOfOneAccountShedEachOtherFromManyThreads) {
  constexpr std::uint64_t kBudget = 500;
  const BroadcastCost<int> cost = [](const int& value) { return static_cast<std::uint64_t>(value); };
  const auto account = std::make_shared<BroadcastAccount>(kBudget);
  std::vector<std::pair<BroadcastSender<int>, BroadcastReceiver<int>>> channels;
  for (int c = 0; c < 4; ++c) channels.push_back(broadcast_channel<int>(256, 300, cost, account));
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    // Even channels are read as fast as they are sent to, odd ones now and
    // then; on each, a second receiver that reads nothing comes and goes.
    threads.emplace_back([&channel = channels[c], c] {
      auto& [tx, rx] = channel;
      std::optional<BroadcastReceiver<int>> late;
      for (int i = 0; i < 5000; ++i) {
        tx.send(1 + i % 50);
        if (c % 2 == 0 || i % 97 == 0) drain(rx);
        if (i % 500 == 0) late.emplace(tx.subscribe());
        if (i % 500 == 250) late.reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t held = 0;
  for (const auto& [tx, rx] : channels) held += tx.held_bytes();
  EXPECT_EQ(account->held(), held);
  EXPECT_LE(held, kBudget);
  channels.clear();
  EXPECT_EQ(account->held(), 0u);
}

// Runs `body` as a coroutine on a two-thread io_context; fails after 5 s.
template <class Body>
void run_async(Body body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  std::thread helper([&] { io.run_for(std::chrono::seconds(5)); });
  io.run_for(std::chrono::seconds(5));
  helper.join();
  EXPECT_TRUE(finished);
}

TEST(BroadcastChannel, AwaitedReceiveWakesOnSendsAndOnClose) {
  run_async([]() -> asio::awaitable<void> {
    // Room for every value: on a loaded machine the receiver may run only
    // after the last send, and this test is about wake-ups, not lag.
    auto [tx, rx] = broadcast_channel<int>(8);
    std::thread sender([tx = BroadcastSender<int>(tx)]() mutable {
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        tx.send(i);
      }
    });
    {
      auto gone = std::move(tx);
    }
    std::vector<int> got;
    for (;;) {
      auto r = co_await recv(rx);
      EXPECT_FALSE(r.is_empty());
      if (r.is_closed()) break;
      if (r.is_value()) got.push_back(*r.value);
    }
    sender.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  });
}

TEST(BroadcastChannel, CancelledReceiveLosesNoValue) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = broadcast_channel<int>(4);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    // The timer wins the race; the receive is cancelled while it waits.
    auto first = co_await (recv(rx) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    tx.send(42);
    auto r = co_await recv(rx);
    EXPECT_TRUE(r.is_value());
    EXPECT_EQ(r.value.value_or(-1), 42);
  });
}

TEST(BoundedChannel, TrySendReportsFullAndClosedAndHandsTheValueBack) {
  auto [tx, rx] = bounded_channel<std::string>(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(std::to_string(i)).ok()) << i;
  auto full = tx.try_send("extra");
  EXPECT_EQ(full.status, SendStatus::Full);
  EXPECT_EQ(full.rejected, "extra");

  EXPECT_EQ(rx.try_recv(), "0");
  EXPECT_TRUE(tx.try_send("64").ok()) << "room again after one receive";

  { auto gone = std::move(rx); }
  auto closed = tx.try_send("late");
  EXPECT_EQ(closed.status, SendStatus::Closed);
  EXPECT_EQ(closed.rejected, "late");
}

TEST(BoundedChannel, ReceiverDrainsThenSeesClosed) {
  auto [tx, rx] = bounded_channel<int>(4);
  tx.try_send(1);
  tx.try_send(2);
  { auto gone = std::move(tx); }
  BoundedReceiver<int>::Status status;
  EXPECT_EQ(rx.try_recv(&status), 1);
  EXPECT_EQ(rx.try_recv(&status), 2);
  EXPECT_EQ(rx.try_recv(&status), std::nullopt);
  EXPECT_EQ(status, BoundedReceiver<int>::Status::Closed);
}

TEST(BoundedChannel, AwaitedReceiveGetsEveryValueThenNullopt) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = bounded_channel<int>(2);
    std::thread sender([tx = BoundedSender<int>(tx)] {
      for (int i = 0; i < 20; ++i) {
        while (!tx.try_send(i).ok()) std::this_thread::yield();
      }
    });
    { auto gone = std::move(tx); }
    std::vector<int> got;
    while (auto v = co_await recv(rx)) got.push_back(*v);
    sender.join();
    EXPECT_EQ(got.size(), 20u);
    for (int i = 0; i < static_cast<int>(got.size()); ++i) EXPECT_EQ(got[i], i);
  });
}

TEST(WatchChannel, SendNeedsAReceiverAndWakesIt) {
  auto tx = watch_channel<bool>(false).first;
  EXPECT_FALSE(tx.send(true)) << "no receiver: refused";
  EXPECT_FALSE(tx.borrow()) << "and the value stays";

  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(true));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.borrow_and_update());
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchChannel, AwaitedChangeSeesSendsAndTheSenderGoing) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<bool>(false);
    std::optional<WatchSender<bool>> sender(std::move(tx));
    std::thread flip([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sender->send(true);
    });
    EXPECT_TRUE(co_await changed(rx));
    flip.join();
    EXPECT_TRUE(rx.borrow_and_update());
    sender.reset();
    EXPECT_FALSE(co_await changed(rx));
  });
}

}  // namespace
}  // namespace morva::server
