// A reader that finds no room in the server's answer budget waits for it,
// holding nothing, rather than being refused at once: the room is held
// either by answers whose clients take nothing (they can be ended once they
// have shown it, by kTakingGrace after they began) or by answers whose
// clients take (they give it back as soon as they are read). A wait for
// takers ends kTakingGrace after the reader first looked, so a reader is
// refused only when the holders of the room it needs kept taking all that
// time; one for holders to show that they take nothing, when they have.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/answer_budget.h"

namespace morva::server {

// How often a reader waiting on answers that are being taken looks again:
// they give their room back with no call to say so, and a look costs a few
// steps beside a wait of up to two seconds.
inline constexpr std::chrono::milliseconds kRoomLookInterval{20};

class AnswerRoomWait {
 public:
  explicit AnswerRoomWait(std::shared_ptr<AnswerBudget> server) : server_(std::move(server)) {}

  // Waits until `bytes` may be found room for in the server's budget (the
  // holders that would give way have by then taken nothing long enough, or
  // others may have given room back): true when it is time to look again,
  // false when the wait is over.
  boost::asio::awaitable<bool> next(std::size_t bytes);

 private:
  boost::asio::awaitable<void> wait_until(boost::asio::steady_timer::time_point at);

  std::shared_ptr<AnswerBudget> server_;
  std::optional<boost::asio::steady_timer::time_point> first_look_;
};

// `bytes` admitted in the server's budget (null: always), waiting for room
// as AnswerRoomWait does: nullopt when the wait ended without it. For what an
// answer will build, reserved before it is built; the lease has no holder
// that could be ended, so it should be held only while building.
boost::asio::awaitable<std::optional<AnswerLease>> admit_answer_in_time(std::shared_ptr<AnswerBudget> server,
                                                                        std::size_t bytes);

}  // namespace morva::server
