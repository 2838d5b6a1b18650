// The pieces every strict reader of the record model shares: the rendering of
// an offending value, the message templates, the readers of scalar fields and
// the walk over the two accepted record forms (an object whose members match
// fields by exact key, or an array holding the fields by position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva::read {

// The first failure of a read, or nothing.
using Fault = std::optional<Error>;

// "null", "boolean `true`", "integer `5`", "floating point `3.0`",
// "string \"..\"" (quoted form), "sequence", "map".
std::string describe(const Json& value);

Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error missing_field(std::string_view name);

// Field readers by kind. Each leaves `out` alone on failure.
Fault text(const Json& value, std::string& out);
// Non-negative integers up to 2^64-1; a real such as 3.0 is refused.
Fault u64(const Json& value, std::uint64_t& out);
// Any JSON number; null and every other kind are refused.
Fault f64(const Json& value, double& out);
// null makes the value absent; otherwise as f64.
Fault optional_f64(const Json& value, std::optional<double>& out);
Fault boolean(const Json& value, bool& out);
Fault text_list(const Json& value, std::vector<std::string>& out);

struct Field {
  std::string_view name;
  std::function<Fault(const Json&)> read;
  bool required = true;
};

// Object form: members in the object's (key) order, known keys read at once,
// unknown ones skipped unexamined; then the first required field not met, in
// declaration order.
Fault object_fields(const Json& object, std::span<const Field> fields);

// Array form over the elements from `first` on: element i read by field i;
// a short array gives "invalid length {present}, expected {fewer}", a long one,
// after all fields were read, "invalid length {count}, expected {surplus}".
Fault array_fields(const Json& array, std::size_t first, std::span<const Field> fields,
                   std::string_view fewer, std::string_view surplus);

}  // namespace morva::read
