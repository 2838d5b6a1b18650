/*
 * Builds the budget account once, on the first call, and returns that same instance to every
 * caller.
 */
#include "base/channels/live_account.h"

namespace morva::server {

const std::shared_ptr<BroadcastAccount>& live_event_account() {
  static const auto account = std::make_shared<BroadcastAccount>(kLiveEventBudget);
  return account;
}

}  // namespace morva::server
