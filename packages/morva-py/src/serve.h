// `serve(port=3000)`: runs the supervision server until Ctrl+C.
#pragma once

#include "python.h"

namespace morva::py {

PyObject* serve(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace morva::py
