#include "morva/harness/runner.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morva/harness/factory.h"

namespace morva {

namespace {

boost::asio::awaitable<void> drive(HarnessRuntime& runtime, Agent& agent, std::string task,
                                   std::optional<SdkResult<RunRecord>>& record) {
  SdkResult<RunRecord> outcome = co_await runtime.drive_agent(agent, std::move(task));
  record.emplace(std::move(outcome));
}

}  // namespace

SdkResult<HarnessRunResult> run_agent(Agent& agent, std::string task, HarnessRegistry registry,
                                      RunConfig config) {
  HarnessRuntime runtime(std::make_shared<HarnessRegistry>(std::move(registry)), config.dry_run,
                         std::move(config.checkpoint));
  std::optional<SdkResult<RunRecord>> record;
  std::exception_ptr failure;
  {
    // One thread only: the hint lets the io_context skip its locking.
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, drive(runtime, agent, std::move(task), record),
                          [&](std::exception_ptr e) {
                            failure = e;
                            // Once the runner is done nothing else may keep the call
                            // alive, e.g. an agent stuck after a rule threw.
                            io.stop();
                          });
    io.run();
  }  // destroys whatever is left suspended while the run state still exists
  if (failure) std::rethrow_exception(failure);
  if (!record->ok()) return record->error();
  return std::move(*record).value().into_result();
}

SdkResult<HarnessRunResult> run_harness(Agent& agent, std::string task, Preset preset,
                                        RunCheckpoint checkpoint) {
  return run_agent(agent, std::move(task), build_registry(preset),
                   RunConfig{.dry_run = false, .checkpoint = std::move(checkpoint)});
}

SdkResult<HarnessRunResult> run_harness_dry(Agent& agent, std::string task, Preset preset,
                                            RunCheckpoint checkpoint) {
  return run_agent(agent, std::move(task), build_registry(preset),
                   RunConfig{.dry_run = true, .checkpoint = std::move(checkpoint)});
}

}  // namespace morva
