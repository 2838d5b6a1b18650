#include "analysis/model_pricing.h"

#include <array>

#include "morva/model/unicode.h"

namespace morva::server {

namespace {

struct PriceRow {
  std::string_view needle;
  std::string_view family;
  double input;
  double output;
};

// Tried in order, so that the longer texts win over the ones they contain:
// "gpt-4o" before "gpt-4", the Claude families before "claude", and any
// earlier row over a later vendor ("deepseek-o3" is an o-series name).
constexpr std::array<PriceRow, 13> kPriceRows = {{
    {"opus", "Claude Opus", 0.000015, 0.000075},
    {"sonnet", "Claude Sonnet", 0.000003, 0.000015},
    {"haiku", "Claude Haiku", 0.0000008, 0.000004},
    {"fable", "Claude Fable", 0.000003, 0.000015},
    {"claude", "Claude (default)", 0.000003, 0.000015},
    {"gpt-4o", "GPT-4o", 0.0000025, 0.00001},
    {"gpt-4", "GPT-4", 0.00003, 0.00006},
    {"gpt-3.5", "GPT-3.5", 0.0000005, 0.0000015},
    {"o1", "OpenAI o-series", 0.000015, 0.00006},
    {"o3", "OpenAI o-series", 0.000015, 0.00006},
    {"gpt", "GPT (default)", 0.0000025, 0.00001},
    {"deepseek", "DeepSeek", 0.00000027, 0.0000011},
    {"gemini", "Gemini", 0.00000125, 0.000005},
}};

constexpr PriceRow kDefaultRow = {"", "unknown (using default)", 0.000003, 0.000015};

}  // namespace

ModelPrice model_pricing(std::string_view model) {
  const std::string lowered = to_lower_full(model);
  for (const PriceRow& row : kPriceRows) {
    if (lowered.find(row.needle) != std::string::npos) {
      return {std::string(row.family), row.input, row.output};
    }
  }
  return {std::string(kDefaultRow.family), kDefaultRow.input, kDefaultRow.output};
}

}  // namespace morva::server
