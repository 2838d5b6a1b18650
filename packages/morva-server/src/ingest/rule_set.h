// The rule set of one ingested event: the session preset's rules, fresh
// instances every time, keeping only those the live switchboard enables.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "morva/harness/registry.h"
#include "morva/server/app_state.h"

namespace morva::server {

// The rules of `preset` whose names the configuration enables (byte-exact);
// the same instances, shared. Strategies keep the preset's priority order.
HarnessRegistry filter_registry(const HarnessRegistry& preset, const HarnessConfig& config);

// The filtered rule set for the session `session_id`: its preset, or "solo"
// when the session is gone. The store lock is held only to read the preset.
boost::asio::awaitable<HarnessRegistry> session_rule_set(const SessionStore& store, const HarnessConfigHandle& config,
                                                         const std::string& session_id);

// Where each event's rule set comes from: session_rule_set in the server;
// tests hand in rules of their own.
using RuleSetSource = std::function<boost::asio::awaitable<HarnessRegistry>(
    const SessionStore&, const HarnessConfigHandle&, const std::string& session_id)>;

}  // namespace morva::server
