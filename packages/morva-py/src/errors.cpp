#include "errors.h"

#include <new>
#include <string_view>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace morva::py {
namespace {

// Error texts may come from the operating system in the locale's encoding:
// undecodable bytes become U+FFFD instead of replacing the error with a
// UnicodeDecodeError.
void set_error(PyObject* type, std::string_view text) noexcept {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

}  // namespace

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) set_error(PyExc_SystemError, "a C API call failed without an exception");
  } catch (const ArgumentTypeError& e) {
    set_error(PyExc_TypeError, e.what());
  } catch (const ArgumentRangeError& e) {
    set_error(PyExc_OverflowError, e.what());
  } catch (const RunError& e) {
    set_error(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::system_error& e) {
    set_error(PyExc_RuntimeError, e.code().message());
  } catch (const boost::system::system_error& e) {
    // The asynchronous runtime reports what it could not set up this way; its
    // what() adds the failing call and the error's number to the text.
    set_error(PyExc_RuntimeError, e.code().message());
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
  } catch (...) {
    set_error(PyExc_RuntimeError, "unknown C++ exception");
  }
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(str, &size);
  if (bytes == nullptr) throw PythonError{};
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::string type_name_of(PyObject* object) {
  Ref name = checked(PyType_GetName(Py_TYPE(object)));
  return utf8_of(name.get());
}

}  // namespace morva::py
