#include "arguments.h"

#include <fmt/format.h>

#include "errors.h"

namespace morva::py {

ArgumentReader::ArgumentReader(const Parameters& parameters, PyObject* args, PyObject* kwargs)
    : parameters_(parameters) {
  // PyArg_ParseTupleAndKeywords does the matching and writes its own texts for
  // missing, surplus, duplicated and unknown arguments; every slot is taken as
  // a plain object so that the conversions below can name the argument.
  std::string format;
  std::size_t count = 0;
  for (; parameters.names[count] != nullptr; ++count) {
    if (count == parameters.required) format += '|';
    format += 'O';
  }
  format += ':';
  format += parameters.function;
  // The surplus pointers are never written: the format decides how many are used.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(),
                                   const_cast<char**>(parameters.names.data()), &given_[0],
                                   &given_[1], &given_[2])) {
    throw PythonError{};
  }
}

std::string ArgumentReader::text(std::size_t index, std::string_view fallback) const {
  PyObject* value = given_[index];
  if (value == nullptr) return std::string(fallback);
  if (!PyUnicode_Check(value)) {
    throw ArgumentTypeError(fmt::format("{}() argument '{}' must be str, not {}",
                                        parameters_.function, parameters_.names[index],
                                        type_name_of(value)));
  }
  return utf8_of(value);
}

std::uint64_t ArgumentReader::index_in_range(std::size_t index, std::uint64_t max) const {
  PyObject* value = given_[index];
  if (!PyIndex_Check(value)) {
    throw ArgumentTypeError(fmt::format("{}() argument '{}' must be int, not {}",
                                        parameters_.function, parameters_.names[index],
                                        type_name_of(value)));
  }
  Ref number = checked(PyNumber_Index(value));
  int overflow = 0;
  long long wide = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (wide == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow != 0 || wide < 0 || static_cast<unsigned long long>(wide) > max) {
    throw ArgumentRangeError(fmt::format("{}() argument '{}' must be from 0 to {}",
                                         parameters_.function, parameters_.names[index], max));
  }
  return static_cast<std::uint64_t>(wide);
}

}  // namespace morva::py
