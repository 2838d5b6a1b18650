/*
 * Estimates a session's tokens from its counters with saturating arithmetic, and finds a default
 * model in the environment. For example, 2 tool calls, one 200-byte prompt, 10 events and pressure
 * history [0.2, 0.4] give input 1000 + 50 + 500 + 30000 = 31550 and output 600.
 */
#include "ingest/usage.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "morva/model/saturating.h"
#include "morva/model/unicode.h"

namespace morva::server {

namespace {

constexpr std::uint64_t kInputPerCall = 500;
constexpr std::uint64_t kOutputPerCall = 300;
constexpr std::uint64_t kMinPromptTokens = 20;
constexpr std::uint64_t kInputPerEvent = 50;
constexpr double kInputPerPressure = 100'000.0;
constexpr std::uint64_t kMinInput = 100;
constexpr std::uint64_t kMinOutput = 50;

constexpr std::array<std::string_view, 5> kModelVariables = {
    "CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL"};

}  // namespace

std::uint64_t clamp_to_u64(double value) { return saturating_cast<std::uint64_t>(value); }

std::uint64_t total_tool_calls(const Session& session) {
  std::uint64_t calls = 0;
  // Each count is added with saturation, so many large counts stop at the maximum instead of
  // wrapping to a small total.
  for (const auto& [tool, count] : session.tool_counts) add_saturating(calls, count);
  return calls;
}

TokenEstimate estimate_session_tokens(const Session& session) {
  const std::uint64_t calls = total_tool_calls(session);
  std::uint64_t input = saturating_mul(kInputPerCall, calls);
  for (const std::string& prompt : session.prompt_history) {
    add_saturating(input, std::max<std::uint64_t>(kMinPromptTokens, prompt.size() / 4));
  }
  add_saturating(input, saturating_mul(kInputPerEvent, session.event_count));
  const auto& pressure = session.context_pressure_history;
  // An empty history is skipped so the mean never divides by zero; a NaN mean gives 0 through
  // clamp_to_u64.
  if (!pressure.empty()) {
    double sum = 0;
    for (double value : pressure) sum += value;
    const double mean = sum / static_cast<double>(pressure.size());
    add_saturating(input, clamp_to_u64(mean * kInputPerPressure));
  }
  // The floors apply after summing, so a session with no calls still reports 100 input and 50
  // output.
  return TokenEstimate{std::max(input, kMinInput), std::max(saturating_mul(kOutputPerCall, calls), kMinOutput)};
}

std::optional<std::string> default_model_from_env(const EnvLookup& lookup) {
  for (std::string_view name : kModelVariables) {
    auto value = lookup(name);
    // An unset, empty or non-UTF-8 value moves on to the next variable; a value that is kept is
    // returned as it was found.
    if (value && !value->empty() && is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

}  // namespace morva::server
