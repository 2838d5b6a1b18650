/*
 * Builds the interject strategy, priority 35, which answers every detection with a forceful stop
 * instruction embedding the detection's message. The action also carries the raw message, and the
 * confidence passes through unchanged.
 */
#include <fmt/format.h>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

class InterjectStrategy final : public Strategy {
 public:
  std::string_view name() const override { return "interject"; }
  std::uint32_t priority() const override { return 35; }

  std::optional<StrategyResult> apply(const Detection& detection) override {
    return StrategyResult{
        std::string(name()),
        actions::Interject{
            fmt::format("STOP. The harness detected: {}. Change your approach immediately.",
                        detection.message),
            detection.message},
        priority(),
        fmt::format("Strong interjection for: {}", detection.message),
        detection.confidence,
    };
  }
};

}  // namespace

std::shared_ptr<Strategy> make_interject_strategy() {
  return std::make_shared<InterjectStrategy>();
}

}  // namespace morva
