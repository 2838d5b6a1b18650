// Cost of a harness run per mock turn, under a small and a large preset.
//
// A pass re-reads the whole history, which is capped at 500 events, so once a
// run is past its first ~125 turns every turn should cost about the same: the
// 10,000-turn figure should stay within 1.5x of the 1,000-turn one.
//
// Usage: harness_bench [turns...]   (default 10 100 1000 10000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "morva/harness/preset.h"
#include "morva/harness/runner.h"
#include "morva/sdk/agent.h"

namespace {

struct Figure {
  double us_per_turn = 0;
  morva::HarnessRunResult result;
  int repeats = 0;
};

// Repeats short runs until they add up to a measurable time.
Figure measure(morva::Preset preset, std::uint32_t turns) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kMinTotal = std::chrono::milliseconds(300);
  Figure figure;
  const auto start = Clock::now();
  do {
    morva::MockAgent agent("py-agent", turns, true);
    auto outcome = morva::run_harness(agent, "benchmark task", preset);
    if (!outcome.ok()) {
      std::fprintf(stderr, "run failed: %s\n", outcome.error().message().c_str());
      std::exit(1);
    }
    figure.result = std::move(outcome).value();
    ++figure.repeats;
  } while (Clock::now() - start < kMinTotal);
  const double total_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  figure.us_per_turn = total_us / figure.repeats / (turns == 0 ? 1 : turns);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> turn_counts = {10, 100, 1000, 10000};
  if (argc > 1) {
    turn_counts.clear();
    for (int i = 1; i < argc; ++i) turn_counts.push_back(static_cast<std::uint32_t>(std::atol(argv[i])));
  }
  // The factory warns about every rule key it cannot build; that is not what
  // is measured here.
  spdlog::set_level(spdlog::level::err);

  std::printf("%-12s %8s %8s %10s %12s %14s\n", "preset", "turns", "repeats", "passes",
              "detections", "us_per_turn");
  for (morva::Preset preset : {morva::Preset::Solo, morva::Preset::ClaudeCode}) {
    double at_1000 = 0, at_10000 = 0;
    for (std::uint32_t turns : turn_counts) {
      Figure f = measure(preset, turns);
      std::printf("%-12s %8u %8d %10llu %12llu %14.2f\n",
                  std::string(morva::preset_name(preset)).c_str(), turns, f.repeats,
                  static_cast<unsigned long long>(f.result.observation_count),
                  static_cast<unsigned long long>(f.result.detection_count), f.us_per_turn);
      std::fflush(stdout);
      if (turns == 1000) at_1000 = f.us_per_turn;
      if (turns == 10000) at_10000 = f.us_per_turn;
    }
    if (at_1000 > 0 && at_10000 > 0)
      std::printf("%-12s 10000/1000 per-turn ratio: %.2f (target <= 1.5)\n",
                  std::string(morva::preset_name(preset)).c_str(), at_10000 / at_1000);
  }
  return 0;
}
