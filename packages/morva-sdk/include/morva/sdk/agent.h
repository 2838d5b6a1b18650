// The agent that a harness run drives: a name and one asynchronous run over a
// task. The agent reports what it does as AgentEvents on a bounded channel and
// may read the interventions the harness offers on another. A run ends with an
// AgentOutput or an SdkError; the error's message is what Python callers see.
//
// Threads: a run executes inside the task that awaits it, on that task's
// executor, and starts no thread of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "morva/model/agent_event.h"
#include "morva/model/intervention.h"
#include "morva/model/result.h"
#include "morva/sdk/channel.h"

namespace morva {

// What a finished agent run reports.
struct AgentOutput {
  std::string summary;
  std::optional<std::string> output;
  bool success = false;

  bool operator==(const AgentOutput&) const = default;
};

namespace sdk_errors {
struct LlmApi {
  std::string detail;
};
struct ToolExecution {
  std::string detail;
};
struct ContextWindowExceeded {
  std::uint64_t used = 0, limit = 0;
};
struct RateLimited {
  std::uint64_t retry_after_secs = 0;
};
struct SessionNotFound {
  std::string session_id;
};
struct Configuration {
  std::string detail;
};
struct Internal {
  std::string detail;
};
struct Plugin {
  std::string detail;
};
struct Checkpoint {
  std::string detail;
};
struct Audit {
  std::string detail;
};
struct InterventionFailed {
  std::string detail;
};
struct CircuitBroken {
  std::string detail;
};
}  // namespace sdk_errors

// The error half of an agent run. Nothing in the system builds one itself; the
// harness passes an agent's error on unchanged.
struct SdkError {
  using Variant =
      std::variant<sdk_errors::LlmApi, sdk_errors::ToolExecution,
                   sdk_errors::ContextWindowExceeded, sdk_errors::RateLimited,
                   sdk_errors::SessionNotFound, sdk_errors::Configuration, sdk_errors::Internal,
                   sdk_errors::Plugin, sdk_errors::Checkpoint, sdk_errors::Audit,
                   sdk_errors::InterventionFailed, sdk_errors::CircuitBroken>;
  Variant value;

  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, SdkError> && std::is_constructible_v<Variant, V>)
  SdkError(V variant) : value(std::move(variant)) {}

  // "LLM API error: ...", "Context window exceeded: 9 > 8", ...
  std::string message() const;
};

// A value or the SdkError of an agent run.
template <class T>
using SdkResult = Result<T, SdkError>;

using EventSender = Sender<AgentEvent>;
using InterventionReceiver = Receiver<InterventionAction>;

class Agent {
 public:
  virtual ~Agent() = default;
  // An owned copy of the agent's name: the agent id of its events and results.
  virtual std::string name() const = 0;
  // Takes over both channel ends and releases them by the time the run ends.
  // Lazy: nothing happens before the returned operation is first awaited. The
  // agent object must outlive the run.
  virtual boost::asio::awaitable<SdkResult<AgentOutput>> run(std::string task,
                                                             EventSender events,
                                                             InterventionReceiver interventions) = 0;
};

// A scripted agent: per turn one thinking phase around one "mock_search" tool
// call. It never reads interventions and never fails.
class MockAgent final : public Agent {
 public:
  MockAgent(std::string name, std::uint32_t turns, bool succeed)
      : name_(std::move(name)), turns_(turns), succeed_(succeed) {}

  std::string name() const override { return name_; }
  std::uint32_t turns() const { return turns_; }

  // Sends Started, then ThinkingStart, ToolCallStart, ToolCallEnd, ThinkingEnd
  // per turn, then Completed: 2 + 4 * turns events. A send whose receiver is
  // gone is skipped as if delivered.
  boost::asio::awaitable<SdkResult<AgentOutput>> run(std::string task, EventSender events,
                                                     InterventionReceiver interventions) override;

 private:
  std::string name_;
  std::uint32_t turns_;
  bool succeed_;
};

}  // namespace morva
