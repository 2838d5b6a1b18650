// Reading detector signals and building detections: the helpers every
// detector shares. A signal that is not an object, a missing key and a value of
// another JSON type all read as "absent".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/model/detection.h"
#include "morva/model/json.h"
#include "morva/model/signal.h"
#include "morva/model/signal_keys.h"

namespace morva::signals {

// The member `key` of `signal` when `signal` is an object and the member is a string.
inline const std::string* text(const Json& signal, SignalKey key) {
  if (!signal.is_object()) return nullptr;
  auto it = signal.find(key.text);
  if (it == signal.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Any JSON number, read as a 64-bit real.
inline std::optional<double> number(const Json& signal, SignalKey key) {
  if (!signal.is_object()) return std::nullopt;
  auto it = signal.find(key.text);
  if (it == signal.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A JSON number that is a non-negative integer; reals (30.0 included) and
// negative numbers do not count.
inline std::optional<std::uint64_t> unsigned_integer(const Json& signal, SignalKey key) {
  if (!signal.is_object()) return std::nullopt;
  auto it = signal.find(key.text);
  if (it == signal.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Values built in C++ from a signed integer are held as signed even when not negative.
  if (it->is_number_integer()) {
    std::int64_t value = it->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

// The numbers under `key`, in signal order.
inline std::vector<double> numbers(const std::vector<Json>& signals, SignalKey key) {
  std::vector<double> values;
  for (const Json& signal : signals) {
    if (auto value = number(signal, key)) values.push_back(*value);
  }
  return values;
}

// The same reads of a typed signal.
inline const std::string* text(const Signal& signal, SignalKey key) {
  const SignalValue* value = signal.find(key);
  return value == nullptr ? nullptr : value->text();
}
inline std::optional<double> number(const Signal& signal, SignalKey key) {
  const SignalValue* value = signal.find(key);
  return value == nullptr ? std::nullopt : value->number();
}
inline std::optional<std::uint64_t> unsigned_integer(const Signal& signal, SignalKey key) {
  const SignalValue* value = signal.find(key);
  return value == nullptr ? std::nullopt : value->unsigned_integer();
}

// A confidence: `value` capped at 1.0; a ratio that is not a number (0 / 0
// under a zero setting) counts as full confidence.
inline double at_most_one(double value) { return value < 1.0 ? value : 1.0; }

inline Detection detection(std::string_view agent_id, std::string message,
                           std::vector<std::string> suggested_strategies, std::string explanation,
                           Evidence evidence, double confidence, Severity severity) {
  Detection found;
  found.agent_id = std::string(agent_id);
  found.message = std::move(message);
  found.suggested_strategies = std::move(suggested_strategies);
  found.explanation = std::move(explanation);
  found.evidence = std::move(evidence);
  found.confidence = confidence;
  found.severity = severity;
  return found;
}

}  // namespace morva::signals
