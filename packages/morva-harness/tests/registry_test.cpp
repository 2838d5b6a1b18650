#include "morva/harness/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "morva/model/rule_json.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

class FakeWatcher final : public Watcher {
 public:
  explicit FakeWatcher(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view dimension() const override { return "fake"; }
  bool observe_into(const AgentEvent&, Signal&) override { return false; }

 private:
  std::string name_;
};

class FakeDetector final : public Detector {
 public:
  explicit FakeDetector(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "fake"; }
  std::vector<Detection> detect_signals(std::string_view, const SignalList&) override { return {}; }

 private:
  std::string name_;
};

class FakeStrategy final : public Strategy {
 public:
  FakeStrategy(std::string name, std::uint32_t priority)
      : name_(std::move(name)), priority_(priority) {}
  std::string_view name() const override { return name_; }
  std::uint32_t priority() const override { return priority_; }
  std::optional<StrategyResult> apply(const Detection&) override { return std::nullopt; }

 private:
  std::string name_;
  std::uint32_t priority_;
};

const std::map<std::string, std::uint32_t> kPriorities = {
    {"nudge", 10}, {"compact", 20}, {"diversify", 20}, {"pause", 30},
    {"replace", 45}, {"isolate", 50}};

std::vector<std::string> offered(const HarnessRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& strategy : registry.strategies()) names.emplace_back(strategy->name());
  return names;
}

TEST(RegistryTest, EmptyRegistryHoldsNothing) {
  const HarnessRegistry registry;
  EXPECT_TRUE(registry.watchers().empty());
  EXPECT_TRUE(registry.detectors().empty());
  EXPECT_TRUE(registry.strategies().empty());
}

TEST(RegistryTest, StrategiesAreOfferedHighestPriorityFirstTiesInRegistrationOrder) {
  struct Case {
    std::vector<std::string> registered;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {{"nudge", "compact", "diversify", "replace", "pause"},
       {"replace", "pause", "compact", "diversify", "nudge"}},
      {{"nudge", "pause", "isolate"}, {"isolate", "pause", "nudge"}},
      {{"diversify", "compact"}, {"diversify", "compact"}},
      {{"compact", "diversify"}, {"compact", "diversify"}},
      // A later tie must not overtake an earlier one while others move past.
      {{"compact", "nudge", "isolate", "diversify", "pause", "compact"},
       {"isolate", "pause", "compact", "diversify", "compact", "nudge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.registered));
    HarnessRegistry registry;
    for (const auto& name : c.registered) {
      registry.register_strategy(std::make_shared<FakeStrategy>(name, kPriorities.at(name)));
    }
    EXPECT_EQ(offered(registry), c.offered);
  }
}

// Enough strategies that a sort which is stable only for short lists shows.
TEST(RegistryTest, LongListsKeepTiesInRegistrationOrder) {
  HarnessRegistry registry;
  std::vector<std::string> expected_high, expected_low;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(i);
    const std::uint32_t priority = i % 3 == 0 ? 30 : 20;
    (priority == 30 ? expected_high : expected_low).push_back(name);
    registry.register_strategy(std::make_shared<FakeStrategy>(name, priority));
  }
  expected_high.insert(expected_high.end(), expected_low.begin(), expected_low.end());
  EXPECT_EQ(offered(registry), expected_high);
}

TEST(RegistryTest, SameStrategyInstanceTwiceIsOfferedTwice) {
  HarnessRegistry registry;
  const auto nudge = std::make_shared<FakeStrategy>("nudge", 10);
  registry.register_strategy(nudge);
  registry.register_strategy(nudge);
  ASSERT_EQ(registry.strategies().size(), 2u);
  EXPECT_EQ(registry.strategies()[0], nudge);
  EXPECT_EQ(registry.strategies()[1], nudge);
}

TEST(RegistryTest, SecondRuleOfTheSameNameReplacesTheFirst) {
  HarnessRegistry registry;
  auto first_detector = std::make_shared<FakeDetector>("loop");
  auto first_watcher = std::make_shared<FakeWatcher>("token");
  const std::weak_ptr<Detector> first_detector_alive = first_detector;
  const std::weak_ptr<Watcher> first_watcher_alive = first_watcher;
  registry.register_detector(std::move(first_detector));
  registry.register_watcher(std::move(first_watcher));
  registry.register_detector(std::make_shared<FakeDetector>("other"));

  const auto second_detector = std::make_shared<FakeDetector>("loop");
  const auto second_watcher = std::make_shared<FakeWatcher>("token");
  registry.register_detector(second_detector);
  registry.register_watcher(second_watcher);

  EXPECT_TRUE(first_detector_alive.expired()) << "the registry must release the replaced rule";
  EXPECT_TRUE(first_watcher_alive.expired());
  const auto detectors = registry.detectors();
  ASSERT_EQ(detectors.size(), 2u);
  EXPECT_EQ(std::count(detectors.begin(), detectors.end(), second_detector), 1);
  EXPECT_EQ(registry.watchers(), std::vector<std::shared_ptr<Watcher>>{second_watcher});
}

TEST(RegistryTest, EveryNameIsAValidKeyAndListedOnce) {
  HarnessRegistry registry;
  std::vector<std::shared_ptr<Watcher>> registered;
  for (const char* name : {"", "b", "a", "", "c", "a"}) {
    auto watcher = std::make_shared<FakeWatcher>(name);
    registered.push_back(watcher);
    registry.register_watcher(watcher);
  }
  const auto listed = registry.watchers();
  ASSERT_EQ(listed.size(), 4u);
  for (std::size_t i : {3u, 1u, 4u, 5u}) {  // the last instance of each name
    EXPECT_EQ(std::count(listed.begin(), listed.end(), registered[i]), 1) << i;
  }
}

TEST(RegistryTest, RegistriesSharingAnInstanceShareItsState) {
  const auto orch = make_orch_watcher();
  HarnessRegistry first;
  HarnessRegistry second;
  first.register_watcher(orch);
  second.register_watcher(orch);
  observe_json(*first.watchers()[0], events::Forked{"a", "b", "t", {}});
  const auto answer = observe_json(*second.watchers()[0], events::ThinkingEnd{"a", {}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["active_agents"], 2u);
}

}  // namespace
}  // namespace morva
