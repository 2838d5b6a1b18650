// Argument parsing for the module's functions and methods: every parameter may
// be given by position or by keyword; arguments are matched first (a missing,
// surplus or unknown argument is a TypeError naming the function), then
// converted one by one in signature order, so the first bad one is reported,
// by name.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "python.h"

namespace morva::py {

inline constexpr std::size_t kMaxParameters = 3;

// One function's parameters, as its text signature lists them.
struct Parameters {
  const char* function;  // the name error texts use, e.g. "quick_run"
  std::array<const char*, kMaxParameters + 1> names;  // signature order, then null
  std::size_t required;  // how many leading parameters have no default
};

class ArgumentReader {
 public:
  // Matches positional and keyword arguments to the parameters.
  ArgumentReader(const Parameters& parameters, PyObject* args, PyObject* kwargs);

  // A `str` argument as UTF-8; `fallback` when it was not given. None and every
  // other type are refused with TypeError.
  std::string text(std::size_t index, std::string_view fallback = {}) const;

  // An `int` argument or any object with __index__ (bool included); `fallback`
  // when it was not given. Other types are a TypeError, values outside the
  // range of T an OverflowError.
  template <std::unsigned_integral T>
  T number(std::size_t index, T fallback) const {
    if (given_[index] == nullptr) return fallback;
    return static_cast<T>(index_in_range(index, std::numeric_limits<T>::max()));
  }

 private:
  std::uint64_t index_in_range(std::size_t index, std::uint64_t max) const;

  const Parameters& parameters_;
  std::array<PyObject*, kMaxParameters> given_{};  // borrowed; null when not given
};

}  // namespace morva::py
