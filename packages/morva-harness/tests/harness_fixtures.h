// Small rules and agents for the runtime tests: a watcher that shows what each
// pass saw, a detector that fires on enough signals, strategies that answer
// chosen detections, and an agent that plays a script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morva/harness/registry.h"
#include "morva/model/rules.h"
#include "morva/sdk/agent.h"

namespace morva::testing {

// Yields {"dimension": name, "tag": <event tag>, "seen": <calls so far>} for
// every event, so a detector downstream sees the history of the pass.
class TagWatcher final : public Watcher {
 public:
  explicit TagWatcher(std::string name = "tags") : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view dimension() const override { return "accuracy"; }
  bool observe_into(const AgentEvent& event, Signal& out) override {
    ++calls;
    if (throw_at_call != 0 && calls == throw_at_call) throw std::runtime_error("watcher broke");
    out.hold(Json{{"dimension", name_}, {"tag", std::string(event.tag())}, {"seen", calls}});
    return true;
  }
  std::uint64_t calls = 0;
  std::uint64_t throw_at_call = 0;  // 0: never

 private:
  std::string name_;
};

// Records what every call saw and yields `per_call` detections when it got at
// least `min_signals` signals. Detection messages are "<name>#<call>.<i>".
class ProbeDetector final : public Detector {
 public:
  ProbeDetector(std::string name = "probe", std::size_t min_signals = SIZE_MAX,
                std::size_t per_call = 1)
      : name_(std::move(name)), min_signals_(min_signals), per_call_(per_call) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "test probe"; }
  std::vector<Detection> detect_signals(std::string_view agent_id, const SignalList& list) override {
    const std::vector<Json>& signals = list.json();
    ++call_count;
    signal_counts.push_back(signals.size());
    std::vector<std::string> seen;
    for (const Json& s : signals)
      if (s.is_object() && s.contains("tag")) seen.push_back(s["tag"].get<std::string>());
    tags.push_back(std::move(seen));
    if (calls.size() < kKeptCalls) calls.push_back(signals);
    agent_ids.emplace_back(agent_id);
    std::vector<Detection> found;
    if (signals.size() < min_signals_) return found;
    for (std::size_t i = 0; i < per_call_; ++i) {
      Detection d{.agent_id = std::string(agent_id),
                  .message = name_ + "#" + std::to_string(call_count) + "." + std::to_string(i),
                  .suggested_strategies = {},
                  .explanation = "",
                  .evidence = evidence::Loop{"t", 1}};
      found.push_back(std::move(d));
    }
    return found;
  }

  static constexpr std::size_t kKeptCalls = 16;
  std::size_t call_count = 0;
  std::vector<std::size_t> signal_counts;       // per call
  std::vector<std::vector<std::string>> tags;   // per call: the tags of TagWatcher signals
  std::vector<std::vector<Json>> calls;         // the signals of the first kKeptCalls calls
  std::vector<std::string> agent_ids;

 private:
  std::string name_;
  std::size_t min_signals_;
  std::size_t per_call_;
};

// Answers the detections `answers` accepts with a Nudge naming the strategy
// and the detection; records every detection it was asked about.
class AnsweringStrategy final : public Strategy {
 public:
  AnsweringStrategy(std::string name, std::uint32_t priority,
                    std::function<bool(const Detection&)> answers)
      : name_(std::move(name)), priority_(priority), answers_(std::move(answers)) {}
  std::string_view name() const override { return name_; }
  std::uint32_t priority() const override { return priority_; }
  std::optional<StrategyResult> apply(const Detection& detection) override {
    asked.push_back(detection.message);
    if (!answers_(detection)) return std::nullopt;
    return StrategyResult{.strategy_name = name_,
                          .intervention = actions::Nudge{name_ + ":" + detection.message, "test"},
                          .priority = priority_,
                          .reasoning = "because",
                          .confidence = 0.5};
  }
  std::vector<std::string> asked;

 private:
  std::string name_;
  std::uint32_t priority_;
  std::function<bool(const Detection&)> answers_;
};

inline std::function<bool(const Detection&)> answer_all() {
  return [](const Detection&) { return true; };
}

// Plays a fixed list of events, optionally counts the interventions it can
// read at the end, then ends with the given outcome.
class ScriptedAgent final : public Agent {
 public:
  ScriptedAgent(std::vector<AgentEvent> script, SdkResult<AgentOutput> outcome)
      : script_(std::move(script)), outcome_(std::move(outcome)) {}
  std::string name() const override { return "scripted"; }
  boost::asio::awaitable<SdkResult<AgentOutput>> run(std::string task, EventSender events,
                                                     InterventionReceiver interventions) override {
    for (const AgentEvent& event : script_) {
      AgentEvent copy = event;
      co_await events.send(std::move(copy));
    }
    while (interventions.try_receive()) ++interventions_read;
    co_return outcome_;
  }
  std::size_t interventions_read = 0;

 private:
  std::vector<AgentEvent> script_;
  SdkResult<AgentOutput> outcome_;
};

inline AgentOutput good_output() { return AgentOutput{"done", std::nullopt, true}; }

// Ends the test process when a scenario takes far longer than it can, so a
// run that hangs fails instead of stalling the suite.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "hung: %s\n", what.c_str());
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace morva::testing
