// The rule set of one ingested event: the session preset's rules, fresh
// instances every time, keeping only those the live switchboard enables.
//
// Fresh instances are what the answers rest on: the watchers (and the
// stale-context detector) count what they see, so a shared instance would
// carry one event's counts into the next event's outputs, in any session.
// What does not change from event to event, which rules of the preset the
// configuration enables and in which order, is worked out once per preset and
// configuration (a RuleRecipe) and reused, and so are the instances of the
// rules the rule table marks stateless: making and freeing them for every
// event was a tenth of an event's rule work (`bench/serve.sh`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morva/harness/preset.h"
#include "morva/harness/registry.h"
#include "ingest/harness_config.h"

namespace morva::server {

// One enabled rule of a recipe: its factory, and for a stateless rule the one
// instance every registry of the recipe shares.
template <class Rule>
struct RecipeRule {
  std::shared_ptr<Rule> (*make)();
  std::shared_ptr<Rule> shared;  // null: a fresh instance per registry

  std::shared_ptr<Rule> instance() const { return shared ? shared : make(); }
};

// What the registry of one preset under one configuration is made from: the
// enabled rules, each list in registration order. Immutable once made, so any
// number of events read one at once.
struct RuleRecipe {
  std::vector<RecipeRule<Watcher>> watchers;
  std::vector<RecipeRule<Detector>> detectors;
  std::vector<RecipeRule<Strategy>> strategies;

  // A registry of the preset's rules that the configuration enables, in the
  // preset's order: new instances of the rules that count, the recipe's own
  // of the stateless ones.
  HarnessRegistry build() const;
};

// The recipe of `preset` under `config`. Made on the first call for the
// preset and again whenever the configuration's rule lists differ from those
// the last one was made under; otherwise the same recipe is answered. Each
// thread keeps its own, so no lock is taken.
std::shared_ptr<const RuleRecipe> rule_recipe(Preset preset, const HarnessConfig& config);

// Fresh rules of the preset a session names, from its recipe, read under the
// configuration's read lock. Takes no session's lock.
boost::asio::awaitable<HarnessRegistry> enabled_rules(const std::string& preset, const HarnessConfigHandle& config);

// Where each event's rule set comes from: enabled_rules in the server; tests
// hand in rules of their own.
using RuleSetSource =
    std::function<boost::asio::awaitable<HarnessRegistry>(const std::string& preset, const HarnessConfigHandle&)>;

}  // namespace morva::server
