// Building blocks of the system's debug texts (`Name { field: value }`), shared
// by every record that has one so the rules live in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "morva/model/uuid.h"

namespace morva::debug {

// Reals: "NaN", "inf", "-inf"; exponent form without "+" when |x| >= 1e16 or
// 0 < |x| < 1e-4 ("1e16", "5e-5"); otherwise plain with ".0" for whole values.
void append_real(std::string& out, double value);
void append_text(std::string& out, std::string_view text);  // the quoted form
void append_uint(std::string& out, std::uint64_t value);
void append_bool(std::string& out, bool value);
void append_uuid(std::string& out, const Uuid& value);
void append_time(std::string& out, Timestamp value);
// Null, Bool(true), Number(7), String("x"), Array [..], Object {"k": v}.
void append_json(std::string& out, const Json& value);
void append_text_list(std::string& out, const std::vector<std::string>& values);
void append_optional_text(std::string& out, const std::optional<std::string>& value);
void append_optional_uint(std::string& out, const std::optional<std::uint64_t>& value);

// Writes `Name { a: .., b: .. }` one field at a time; a record with no field
// written comes out as the bare name.
class Struct {
 public:
  Struct(std::string& out, std::string_view name);
  // Appends "field: " and returns the sink for the value's text.
  std::string& field(std::string_view name);
  void finish();

 private:
  std::string& out_;
  bool any_ = false;
};

}  // namespace morva::debug

namespace morva {
// `{:.N}` of the message templates: the exact binary value rounded to N
// decimals, ties to even; N = 0 gives no point. Non-finite: "NaN", "inf", "-inf".
std::string format_fixed(double value, int decimals);
}  // namespace morva
