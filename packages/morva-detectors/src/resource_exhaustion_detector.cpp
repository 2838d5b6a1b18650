#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "signals.h"

namespace morva {
namespace {

// Usage above this percentage is an error whatever the resource's limit.
constexpr double kErrorUsagePct = 95.0;

class ResourceExhaustionDetector final : public Detector {
 public:
  ResourceExhaustionDetector(double disk_limit, double default_limit)
      : disk_limit_(disk_limit), default_limit_(default_limit) {}

  std::string_view name() const override { return "resource_exhaustion"; }
  std::string_view description() const override { return "Detects disk/memory/network exhaustion"; }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::vector<Detection> found;
    for (const Signal* signal : signals.with({signal_key::kResource})) {
      const std::string* resource = signals::text(*signal, signal_key::kResource);
      const std::optional<double> usage = signals::number(*signal, signal_key::kUsagePct);
      if (resource == nullptr || !usage) continue;
      const double limit = *resource == "disk" ? disk_limit_ : default_limit_;
      if (!(*usage > limit)) continue;
      const std::string percent = format_fixed(*usage, 0);
      const std::string quoted = finding_quote::quote(*resource);
      found.push_back(signals::detection(
          agent_id, fmt::format("{} usage at {}%", quoted, percent), {"compact", "pause"},
          fmt::format("{}: {}%", quoted, percent),
          evidence::ResourceExhaustion{quoted, *usage}, signals::at_most_one(*usage / limit),
          *usage > kErrorUsagePct ? Severity::Error : Severity::Warning));
    }
    return found;
  }

 private:
  const double disk_limit_;
  const double default_limit_;
};

}  // namespace

std::shared_ptr<Detector> make_resource_exhaustion_detector(double disk_limit,
                                                            double default_limit) {
  return std::make_shared<ResourceExhaustionDetector>(disk_limit, default_limit);
}

}  // namespace morva
