// The interpreter's C interface as the binding uses it: only the stable ABI
// (CMake defines Py_LIMITED_API), and one owning handle for new references.
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace morva::py {

// Thrown after a C API call failed: its Python exception is already set and is
// what the caller sees (see errors.h).
struct PythonError {};

// An owned (strong) reference, released when the handle goes.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  PyObject* object_ = nullptr;
};

// Takes a new reference from a C API call; null means the call failed.
inline Ref checked(PyObject* new_reference) {
  if (new_reference == nullptr) throw PythonError{};
  return Ref(new_reference);
}

// Fails with the pending Python exception when a C API status says so.
inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

inline Ref new_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The UTF-8 bytes of a str object. Lone surrogates have no UTF-8 form and fail
// with UnicodeEncodeError.
std::string utf8_of(PyObject* str);

// The name of an object's type, for error texts ("NoneType", "float").
std::string type_name_of(PyObject* object);

}  // namespace morva::py
