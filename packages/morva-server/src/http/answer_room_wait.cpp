#include "http/answer_room_wait.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::server {

namespace asio = boost::asio;

asio::awaitable<bool> AnswerRoomWait::next(std::size_t bytes) {
  using TimerClock = asio::steady_timer::clock_type;
  const TimerClock::time_point now = TimerClock::now();
  if (!first_look_) first_look_ = now;
  // When the holders that take nothing may be ended: one that began just
  // before this reader looked shows it a little after this reader's own
  // grace, and is waited for (a grace more at most), as refusing then would
  // refuse a reader for a holder that does not take.
  if (const std::optional<AnswerBudget::Clock::time_point> by = server_->room_by(bytes)) {
    const TimerClock::time_point wake = now + (*by - server_->now());
    if (wake > *first_look_ + 2 * kTakingGrace) co_return false;
    co_await wait_until(std::max(wake, now + std::chrono::milliseconds(1)));
    co_return true;
  }
  // Held by holders that take: they give it back as soon as they are read.
  const TimerClock::time_point latest = *first_look_ + kTakingGrace;
  if (now >= latest) co_return false;
  co_await wait_until(std::min(now + kRoomLookInterval, latest));
  co_return true;
}

asio::awaitable<void> AnswerRoomWait::wait_until(asio::steady_timer::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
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
