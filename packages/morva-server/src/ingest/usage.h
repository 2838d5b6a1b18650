// Token bookkeeping of a session: the one saturating sum every ingest counter
// uses, the token estimate made when a session ends without reported usage,
// and the default model named by the server's environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morva/model/saturating.h"
#include "ingest/ingest_sources.h"
#include "session/session.h"

namespace morva::server {

// The model's one saturating sum (a counter that wrapped would read as small).
using morva::saturating_add;
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
inline void add_saturating(std::uint64_t& total, std::uint64_t amount) { total = saturating_add(total, amount); }

// A double made an unsigned count by dropping its fraction: negative values
// and NaN give 0, values beyond the range give 2^64 - 1.
std::uint64_t clamp_to_u64(double value);

struct TokenEstimate {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// Input: 500 per tool call, max(20, bytes / 4) per kept prompt, 50 per
// counted event, the mean context pressure times 100,000; at least 100.
// Output: 300 per tool call, at least 50.
TokenEstimate estimate_session_tokens(const Session& session);

// The sum of every tool count.
std::uint64_t total_tool_calls(const Session& session);

// The first of CLAUDE_MODEL, ANTHROPIC_MODEL, ANTHROPIC_DEFAULT_MODEL,
// OPENAI_MODEL and DEEPSEEK_MODEL that is set, valid UTF-8 and not empty,
// unchanged (blanks count).
std::optional<std::string> default_model_from_env(const EnvLookup& lookup);

}  // namespace morva::server
