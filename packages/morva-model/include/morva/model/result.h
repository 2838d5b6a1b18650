// A value or an error: the one result type of the model, the agent interface
// and the server. Errors are expected outcomes there (bad session files, an
// agent run that failed, a request a handler refuses), so they are values, not
// exceptions. The record model's readers and writers fail with an `Error`
// text; other layers name their own error type.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morva {

struct Error {
  std::string message;
};

template <class T, class E = Error>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The record model's error text; for other error types, the error itself.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return (std::get<1>(state_).message);
    } else {
      return (std::get<1>(state_));
    }
  }
  E&& take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// For operations that either succeed with nothing to return or fail with a text.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;

}  // namespace morva
