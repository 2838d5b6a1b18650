// The one place where C++ failures become Python exceptions. Every function and
// method the interpreter calls runs its body through `guarded`, so no C++
// exception crosses into the interpreter and each kind of failure has exactly
// one Python class:
//   PythonError          the exception the failed C API call set
//   ArgumentTypeError    TypeError
//   ArgumentRangeError   OverflowError
//   RunError             RuntimeError with the run's error text
//   std::system_error    RuntimeError with the operating system's error text
//   boost::system::system_error   the same
//   std::bad_alloc       MemoryError
//   any other exception  RuntimeError with its what(); among them the
//                        server's StartupError (serve ended before serving)
//                        and ShutdownSaveError (sessions not saved at
//                        shutdown, with their count)
#pragma once

#include <stdexcept>

#include "python.h"

namespace morva::py {

class ArgumentTypeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ArgumentRangeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A harness run that ended with an error text.
class RunError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sets the Python exception for the exception being handled. Call only from a
// catch block.
void raise_current_exception() noexcept;

// Runs `body` (returning a new reference) and turns any exception it throws into
// the Python exception above and a null result.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace morva::py
