#include <fmt/format.h>

#include "morva/sdk/agent.h"

namespace morva {

namespace {

constexpr std::string_view kTool = "mock_search";

}  // namespace

boost::asio::awaitable<SdkResult<AgentOutput>> MockAgent::run(std::string task, EventSender events,
                                                              InterventionReceiver interventions) {
  // Each event is built right before its send, so its time stamp is the moment
  // it was sent, after any wait for room. A failed send is ignored on purpose.
  // (Events go through a named local: GCC 12 miscompiles some braced
  // temporaries inside co_await expressions.)
  AgentEvent event = events::Started{name_, task, Timestamp::now()};
  co_await events.send(std::move(event));
  for (std::uint32_t turn = 0; turn < turns_; ++turn) {
    event = events::ThinkingStart{name_, Timestamp::now()};
    co_await events.send(std::move(event));

    event = events::ToolCallStart{name_, std::string(kTool),
                                  Json::object({{"query", fmt::format("turn_{}", turn)}}),
                                  Timestamp::now()};
    co_await events.send(std::move(event));

    ToolResult result;
    result.content = fmt::format("result_turn_{}", turn);
    result.is_error = false;
    result.duration_ms = 50;
    result.token_count = 100;
    event = events::ToolCallEnd{name_, std::string(kTool), std::move(result), Timestamp::now()};
    co_await events.send(std::move(event));

    event = events::ThinkingEnd{name_, Timestamp::now()};
    co_await events.send(std::move(event));
  }
  event = events::Completed{name_, fmt::format("Mock agent completed task: {}", task),
                            Timestamp::now()};
  co_await events.send(std::move(event));

  interventions.release();
  events.release();
  AgentOutput output;
  output.summary = fmt::format("Completed {} mock turns for: {}", turns_, task);
  output.output = fmt::format("mock_output: {} turns", turns_);
  output.success = succeed_;
  co_return output;
}

}  // namespace morva
