// The rule set of one ingested event: the session preset's rules, fresh
// instances every time, keeping only those the live switchboard enables.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "morva/harness/registry.h"
#include "ingest/harness_config.h"

namespace morva::server {

// The rules of `preset` whose names the configuration enables (byte-exact);
// the same instances, shared. Strategies keep the preset's priority order.
HarnessRegistry filter_registry(const HarnessRegistry& preset, const HarnessConfig& config);

// Fresh rules of the preset a session names, filtered under the
// configuration's read lock. Takes no store lock.
boost::asio::awaitable<HarnessRegistry> enabled_rules(const std::string& preset, const HarnessConfigHandle& config);

// Where each event's rule set comes from: enabled_rules in the server; tests
// hand in rules of their own.
using RuleSetSource =
    std::function<boost::asio::awaitable<HarnessRegistry>(const std::string& preset, const HarnessConfigHandle&)>;

}  // namespace morva::server
