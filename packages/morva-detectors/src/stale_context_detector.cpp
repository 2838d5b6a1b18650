#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "signals.h"

namespace morva {
namespace {

// Context pressure above this is an error whatever the detector's threshold.
constexpr double kCriticalPressure = 0.95;

class StaleContextDetector final : public Detector {
 public:
  StaleContextDetector(std::uint32_t max_reads, double pressure_threshold)
      : max_reads_(max_reads), pressure_threshold_(pressure_threshold) {}

  std::string_view name() const override { return "stale_context"; }
  std::string_view description() const override {
    return "Detects duplicate file reads and high context pressure";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::vector<Detection> found;
    // Held for the whole call so concurrent calls count one after another.
    std::lock_guard lock(mutex_);
    for (const Signal* signal : signals.with({signal_key::kFilePath, signal_key::kContextPressure})) {
      if (const std::string* path = signals::text(*signal, signal_key::kFilePath)) {
        std::uint32_t& count = read_counts_[*path];
        // Saturate rather than wrap back below the limit.
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
        if (count >= max_reads_) {
          const std::string quoted = finding_quote::quote(*path);
          found.push_back(signals::detection(
              agent_id,
              fmt::format("File '{}' read {} times \u2014 context may be stale", quoted, count),
              {"compact", "nudge"}, fmt::format("File read {} times", count),
              evidence::StaleContext{quoted, 0.0, count},
              signals::at_most_one(static_cast<double>(count) / max_reads_),
              count < 2 * std::uint64_t{max_reads_} ? Severity::Warning : Severity::Error));
        }
      }
      if (auto pressure = signals::number(*signal, signal_key::kContextPressure);
          pressure && *pressure > pressure_threshold_) {
        const double x = *pressure;
        const std::string percent = format_fixed(x * 100, 0);
        found.push_back(signals::detection(
            agent_id, fmt::format("Context pressure at {}% \u2014 compaction needed", percent),
            {"compact"}, fmt::format("Context pressure: {}%", percent),
            evidence::StaleContext{"n/a", x, 0}, signals::at_most_one(x),
            x > kCriticalPressure ? Severity::Error : Severity::Warning));
      }
    }
    return found;
  }

 private:
  const std::uint32_t max_reads_;
  const double pressure_threshold_;
  std::mutex mutex_;
  // Never reset or trimmed: a file once over the limit fires on every later sighting.
  std::unordered_map<std::string, std::uint32_t> read_counts_;
};

}  // namespace

std::shared_ptr<Detector> make_stale_context_detector(std::uint32_t max_reads,
                                                      double pressure_threshold) {
  return std::make_shared<StaleContextDetector>(max_reads, pressure_threshold);
}

}  // namespace morva
