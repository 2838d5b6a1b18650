// `serve(port=3000)`: runs the supervision server until Ctrl+C.
#pragma once

#include "python.h"

namespace morva::py {

// The text signature and the two lines of the doc text, as introspection
// reads them.
inline constexpr const char* kServeDoc =
    "serve(port=3000)\n--\n\n"
    "Start the Morva dashboard server.\n"
    "Tries port 3000, then 3001, 3002... until it finds a free one.";

PyObject* serve(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace morva::py
