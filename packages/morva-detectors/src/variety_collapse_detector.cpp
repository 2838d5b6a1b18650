#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "morva/detectors/detectors.h"
#include "morva/model/debug.h"
#include "morva/model/unicode.h"
#include "signals.h"

namespace morva {
namespace {

// Outputs are compared on this many leading bytes.
constexpr std::size_t kPrefixBytes = 200;
// Fewer outputs than this say nothing about variety.
constexpr std::size_t kMinOutputs = 3;

class VarietyCollapseDetector final : public Detector {
 public:
  explicit VarietyCollapseDetector(double similarity_threshold)
      : similarity_threshold_(similarity_threshold) {}

  std::string_view name() const override { return "variety_collapse"; }
  std::string_view description() const override {
    return "Detects when agents produce near-identical outputs";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::uint64_t n = 0;
    // Two outputs are similar when their prefixes are equal, which groups the
    // outputs into classes: every pair inside a class is similar, so counting
    // the class sizes gives the similar pairs without comparing every pair.
    std::unordered_map<std::string_view, std::uint64_t> class_sizes;
    for (const Signal* signal : signals.with({signal_key::kAgentOutput})) {
      const std::string* output = signals::text(*signal, signal_key::kAgentOutput);
      if (output == nullptr) continue;
      ++n;
      // Empty outputs are similar to nothing, not even to each other.
      if (!output->empty()) ++class_sizes[utf8_prefix_bytes(*output, kPrefixBytes)];
    }
    if (n < kMinOutputs) return {};
    std::uint64_t similar = 0;
    for (const auto& [prefix, size] : class_sizes) similar += size * (size - 1) / 2;
    const std::uint64_t pairs = n * (n - 1) / 2;
    const double ratio = static_cast<double>(similar) / static_cast<double>(pairs);
    if (!(ratio > similarity_threshold_)) return {};
    std::vector<Detection> found;
    found.push_back(signals::detection(
        agent_id, fmt::format("{} agents near-identical ({}%)", n, format_fixed(ratio * 100, 0)),
        {"diversify"}, fmt::format("{}/{} pairs similar", similar, pairs),
        evidence::VarietyCollapse{ratio, static_cast<std::uint32_t>(n)}, ratio,
        Severity::Warning));
    return found;
  }

 private:
  const double similarity_threshold_;
};

}  // namespace

std::shared_ptr<Detector> make_variety_collapse_detector(double similarity_threshold) {
  return std::make_shared<VarietyCollapseDetector>(similarity_threshold);
}

}  // namespace morva
