/*
 * Prices a session's token totals at its model's per-token prices from model_pricing. It reports
 * the gross cost of input plus output, what cache reads saved, and the difference as the effective
 * cost. It also gives ratios through ratio_or_zero, so a session with no input or no events
 * reports 0.0 rather than dividing by zero.
 */
#include "analysis/token_analysis.h"

#include "analysis/model_pricing.h"
#include "morva/model/saturating.h"

namespace morva::server {

namespace {

// Cache reads are billed at a tenth of the input price; the rest is saved.
constexpr double kCacheReadSaving = 0.9;
// Prices are per token; they are multiplied by this only to show them per million tokens.
constexpr double kPerMillion = 1000000.0;

double ratio_or_zero(double numerator, std::uint64_t denominator) {
  return denominator == 0 ? 0.0 : numerator / static_cast<double>(denominator);
}

}  // namespace

std::string pricing_model_name(const Session& session) {
  // The same fallback name is what model_pricing is asked for, so a session without a model is
  // priced as "unknown".
  return session.model_name.value_or("unknown");
}

double cache_hit_percent(const Session& s) {
  return ratio_or_zero(static_cast<double>(s.total_cache_read), s.total_input_tokens) * 100.0;
}

Json token_analysis_json(const Session& s) {
  const ModelPrice price = model_pricing(pricing_model_name(s));
  const std::uint64_t total = saturating_add(s.total_input_tokens, s.total_output_tokens);
  const double input = static_cast<double>(s.total_input_tokens);
  const double output = static_cast<double>(s.total_output_tokens);
  const double cache_read = static_cast<double>(s.total_cache_read);

  // Cache-read and cache-write tokens are not in the gross. Example: 1000 input and 200 output
  // tokens at input price p and output price q give 1000p + 200q, and 500 cache reads save 500 × p
  // × 0.9 = 450p.
  const double gross = input * price.input + output * price.output;
  const double savings = (cache_read * price.input) * kCacheReadSaving;
  // Only whether any cache figure exists: totals without one are estimates,
  // whatever their source.
  const bool estimated = s.total_cache_read == 0 && s.total_cache_write == 0;

  Json out = Json::object();
  out["total_tokens"] = total;
  out["input_tokens"] = s.total_input_tokens;
  out["output_tokens"] = s.total_output_tokens;
  out["cache_read_tokens"] = s.total_cache_read;
  out["cache_write_tokens"] = s.total_cache_write;
  out["cache_hit_pct"] = cache_hit_percent(s);
  out["gross_cost_usd"] = gross;
  out["cache_savings_usd"] = savings;
  out["effective_cost_usd"] = gross - savings;
  out["input_price_per_1m"] = price.input * kPerMillion;
  out["output_price_per_1m"] = price.output * kPerMillion;
  out["is_estimated"] = estimated;
  out["data_source"] = estimated
                           ? "estimated (heuristic \u2014 use transcript hook for precision)"
                           : "transcript";
  // The full counter: kept events are capped, ingested ones are not.
  out["tokens_per_event"] = ratio_or_zero(static_cast<double>(total), s.event_count);
  // Output divided by input, so 200 output over 1000 input gives 0.2.
  out["output_to_input_ratio"] = ratio_or_zero(output, s.total_input_tokens);
  return out;
}

}  // namespace morva::server
