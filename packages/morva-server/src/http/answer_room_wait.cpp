#include "http/answer_room_wait.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::server {

namespace asio = boost::asio;

asio::awaitable<bool> AnswerRoomWait::next(std::size_t bytes) {
  using TimerClock = asio::steady_timer::clock_type;
  const TimerClock::time_point now = TimerClock::now();
  if (!latest_) latest_ = now + kTakingGrace;
  // When the holders that take nothing may be ended; with the room held by
  // holders that take, a look again soon.
  const std::optional<AnswerBudget::Clock::time_point> by = server_->room_by(bytes);
  TimerClock::time_point wake = by ? now + (*by - server_->now()) : now + kRoomLookInterval;
  if (wake > *latest_) {
    if (!by && now < *latest_) {
      wake = *latest_;  // a last look at the end of the wait
    } else {
      co_return false;
    }
  }
  // Never a look again at once: room_by and the take judge at two moments.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::max(wake, now + std::chrono::milliseconds(1)));
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

asio::awaitable<std::optional<AnswerLease>> admit_answer_in_time(std::shared_ptr<AnswerBudget> server,
                                                                 std::size_t bytes) {
  if (!server) co_return AnswerLease{};
  AnswerRoomWait wait(server);
  for (;;) {
    if (std::optional<AnswerLease> lease = admit_answer(bytes, nullptr, server)) co_return lease;
    if (!co_await wait.next(bytes)) co_return std::nullopt;
  }
}

}  // namespace morva::server
