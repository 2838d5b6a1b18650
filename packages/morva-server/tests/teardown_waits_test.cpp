// A server stopped while requests wait for their turn: the loop is torn down
// with the waiting coroutines still parked in it, and one whose resumption
// was already queued on its strand is destroyed first or last, by the order
// of Asio's services. Each frame leaves its line as it is destroyed, the
// first in line handing the turn to the next: nothing may then post to a
// strand or channel that is already shut down. Sanitizer builds recycle no
// Asio blocks (CMakeLists.txt), so a touch of a freed handler is reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"
#include "base/channels/wake_gate.h"
#include "http/parse_budget.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

constexpr int kWaiters = 4;

// One kind of wait: `park` waits in it (on the loop it is spawned on) until
// the room the test holds is given back by `free`.
struct WaitKind {
  std::string name;
  std::function<void()> hold;
  std::function<asio::awaitable<void>()> park;
  std::function<void()> free;
};

std::vector<WaitKind> wait_kinds() {
  auto line = std::make_shared<ParseLine>(100);
  auto budget = std::make_shared<ParseBudget>(10, 10, 100);
  return {
      {"parse line", [line] { ASSERT_TRUE(line->try_take(100)); },
       [line]() -> asio::awaitable<void> { (void)co_await ParseLine::take(line, 60); },
       [line] { line->give_back(100); }},
      {"parse budget, small room", [budget] { ASSERT_TRUE(budget->try_reserve(10)); },
       [budget]() -> asio::awaitable<void> { (void)co_await budget->reserve(10); }, [] {}},
  };
}

// The loop of a server: the strands made first (each connection's), the
// waiters' channels after them, so that Asio shuts the channels down first
// and abandons their waiting receives (a channel then still believes it has
// a waiter), then destroys the strands' queued handlers, newest strand
// first: the first in line came on the newest connection, so its frame goes
// first and hands the turn to a waiter whose channel was abandoned. Torn
// down as the server does (its gate closed once its threads stopped), and as
// a loop that is simply destroyed.
TEST(TeardownWaits, ALoopTornDownWhileRequestsWaitForRoomEndsCleanly) {
  for (const bool closed_first : {true, false}) {
    for (const WaitKind& kind : wait_kinds()) {
      SCOPED_TRACE(kind.name + (closed_first ? ", gate closed first" : ", loop destroyed"));
      asio::io_context io;
      kind.hold();
      int parked = 0;
      std::vector<asio::strand<asio::io_context::executor_type>> strands;
      for (int i = 0; i < kWaiters; ++i) strands.push_back(asio::make_strand(io));
      for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(strands[kWaiters - 1 - i], [&parked, &kind]() -> asio::awaitable<void> {
          ++parked;
          co_await kind.park();
        }, asio::detached);
      }
      io.poll();
      ASSERT_EQ(parked, kWaiters);
      // The first waiter's resumption is queued on its strand; nobody runs it.
      kind.free();
      if (closed_first) close_wakes(io);
    }
  }
}

}  // namespace
}  // namespace morva::server
