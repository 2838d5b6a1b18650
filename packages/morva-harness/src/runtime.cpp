#include "morva/harness/runtime.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace morva {

HarnessRunResult RunRecord::into_result() && {
  HarnessRunResult result;
  result.agent_id = std::move(agent_id);
  result.observation_count = stats.turns;
  result.detection_count = stats.detections;
  result.intervention_count = stats.interventions;
  result.success = output.success;
  return result;
}

HarnessRuntime::HarnessRuntime(std::shared_ptr<HarnessRegistry> registry, bool dry_run,
                               RunCheckpoint checkpoint)
    : registry_(std::move(registry)), dry_run_(dry_run), checkpoint_(std::move(checkpoint)) {}

void HarnessRuntime::record(TurnRecord turn) {
  ++stats_.turns;
  stats_.detections += turn.detections.size();
  if (turn.last_intervention) ++stats_.interventions;
  if (turns_.size() == kKeptTurnRecords) turns_.pop_front();
  turns_.push_back(std::move(turn));
}

namespace {

// What the agent's task hands back to the runner. Shared, so the agent's
// completion can still report after the runner has given up on it.
struct AgentLink {
  Receiver<AgentEvent> events;
  std::optional<SdkResult<AgentOutput>> outcome;
  std::exception_ptr failure;
  bool done = false;
};

boost::asio::awaitable<void> run_agent_task(std::shared_ptr<AgentLink> link, Agent& agent,
                                            std::string task, EventSender events,
                                            InterventionReceiver interventions) {
  SdkResult<AgentOutput> outcome =
      co_await agent.run(std::move(task), std::move(events), std::move(interventions));
  link->outcome.emplace(std::move(outcome));
}

// Counts events towards the pass cadence. 64 bits: a run of 2^32 - 1 mock
// turns counts about 1.7e10 events, and a wrapped 32-bit count would shift
// the every-third-event cadence.
class Replay {
 public:
  Replay(HarnessRuntime& runtime, std::string_view agent_id,
         Sender<InterventionAction>& interventions)
      : runtime_(runtime), agent_id_(agent_id), interventions_(interventions) {}

  void operator()(AgentEvent event) {
    const bool counted = !event.is<events::Completed>() && !event.is<events::Failed>();
    const bool tool_call_end = event.is<events::ToolCallEnd>();
    runtime_.publish(std::move(event));
    if (!counted) return;
    ++events_counted_;
    if (events_counted_ % 3 != 0 && !tool_call_end) return;
    runtime_.checkpoint();
    // Offers that find the channel full or closed are dropped: the pass still
    // counts as one that queued an intervention.
    for (InterventionAction& action : runtime_.process_turn(agent_id_))
      interventions_.try_send(std::move(action));
  }

 private:
  HarnessRuntime& runtime_;
  std::string_view agent_id_;
  Sender<InterventionAction>& interventions_;
  std::uint64_t events_counted_ = 0;
};

}  // namespace

boost::asio::awaitable<SdkResult<RunRecord>> HarnessRuntime::drive_agent(Agent& agent,
                                                                         std::string task) {
  const std::string agent_id = agent.name();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto event_channel = make_channel<AgentEvent>(executor, kEventChannelCapacity);
  auto intervention_channel =
      make_channel<InterventionAction>(executor, kInterventionChannelCapacity);
  Sender<InterventionAction>& intervention_tx = intervention_channel.first;

  publish(AgentEvent(events::Started{agent_id, task, Timestamp::now()}));

  auto link = std::make_shared<AgentLink>();
  link->events = std::move(event_channel.second);
  // However this coroutine ends, an agent still waiting for room must not wait
  // forever: dropping the receiver fails its sends.
  struct ReleaseEvents {
    AgentLink& link;
    ~ReleaseEvents() { link.events.release(); }
  } release_events{*link};

  boost::asio::co_spawn(executor,
                        run_agent_task(link, agent, task, std::move(event_channel.first),
                                       std::move(intervention_channel.second)),
                        [link](std::exception_ptr failure) {
                          link->failure = failure;
                          link->done = true;
                          link->events.interrupt();
                        });

  // The events stay in the channel while the agent runs, as long as they fit:
  // a run whose events all fit is replayed after the agent has finished, so an
  // agent that fails causes no pass and every offer finds the agent's
  // intervention receiver released. Only when the agent waits for room are
  // the held events replayed, with their passes, to let it go on; the history
  // and the passes come out the same either way, and no run can stall on a
  // full channel.
  Replay replay(*this, agent_id, intervention_tx);
  for (;;) {
    co_await link->events.wait_until_full();
    checkpoint();
    if (link->done) break;
    while (std::optional<AgentEvent> event = link->events.try_receive()) replay(std::move(*event));
  }

  if (link->failure) std::rethrow_exception(link->failure);
  if (!link->outcome->ok()) co_return link->outcome->error();

  while (std::optional<AgentEvent> event = link->events.try_receive()) replay(std::move(*event));
  // The final pass; its interventions are not offered.
  checkpoint();
  process_turn(agent_id);

  RunRecord record{agent_id, std::move(*link->outcome).value(), run_stats()};
  co_return record;
}

}  // namespace morva
