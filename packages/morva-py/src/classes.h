// The module's two classes, `PyHarness` and `HarnessRunResult`: heap types made
// once, at the first import, and kept until the process ends. Neither can be
// subclassed, neither has an instance dictionary, and no instance changes after
// it is made.
#pragma once

#include <string>

#include "morva/model/harness_run_result.h"
#include "morva/py/harness_call.h"
#include "python.h"

namespace morva::py {

// Creates both classes; a failure leaves its Python exception set.
void create_classes();

// The class objects (borrowed; valid after create_classes).
PyObject* harness_run_result_class();
PyObject* py_harness_class();

// A new `HarnessRunResult` holding `result`.
Ref new_harness_run_result(HarnessRunResult result);

// One harness call (see harness_call.h) as a new `HarnessRunResult`; an
// error of the run is thrown as RunError.
Ref run_to_python(std::string_view task, std::string_view preset, std::uint32_t turns,
                  RunKind kind);

// A new `PyHarness` holding `preset` exactly as given.
Ref new_py_harness(std::string preset);

}  // namespace morva::py
