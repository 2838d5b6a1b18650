// `_morva_sdk`: the module object and its functions. The module keeps no state
// of its own; it is made once per process, by the first interpreter that
// imports it.
#include <cstdint>
#include <span>
#include <string_view>

#include "arguments.h"
#include "classes.h"
#include "docs.h"
#include "errors.h"
#include "morva/harness/preset.h"
#include "morva/model/version.h"
#include "morva/py/harness_call.h"
#include "serve.h"

namespace morva::py {
namespace {

Ref new_str_list(std::span<const std::string_view> texts) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // PyList_SetItem takes the item's reference, also when it fails.
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_str(texts[i]).release()));
  }
  return list;
}

constexpr Parameters kCreateHarness{"create_harness", {"preset", nullptr}, 0};
constexpr Parameters kQuickRun{"quick_run", {"task", "preset", "turns", nullptr}, 1};

PyObject* create_harness(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ArgumentReader arguments(kCreateHarness, args, kwargs);
    return new_py_harness(arguments.text(0, kDefaultPreset)).release();
  });
}

PyObject* quick_run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ArgumentReader arguments(kQuickRun, args, kwargs);
    std::string task = arguments.text(0);
    std::string preset = arguments.text(1, kDefaultPreset);
    auto turns = arguments.number<std::uint32_t>(2, kDefaultTurns);
    return run_to_python(task, preset, turns, RunKind::Normal).release();
  });
}

PyObject* list_presets(PyObject*, PyObject*) {
  return guarded([] { return new_str_list(preset_names()).release(); });
}
PyObject* list_detectors(PyObject*, PyObject*) {
  return guarded([] { return new_str_list(detector_catalogue()).release(); });
}
PyObject* list_strategies(PyObject*, PyObject*) {
  return guarded([] { return new_str_list(strategy_catalogue()).release(); });
}
PyObject* list_observers(PyObject*, PyObject*) {
  return guarded([] { return new_str_list(watcher_catalogue()).release(); });
}
PyObject* get_version(PyObject*, PyObject*) {
  return guarded([] { return new_str(kVersion).release(); });
}

template <class Function>
PyCFunction as_c_function(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Each doc text starts with the text signature that introspection reads.
PyMethodDef functions[] = {
    {"create_harness", as_c_function(create_harness), METH_VARARGS | METH_KEYWORDS,
     kCreateHarnessDoc},
    {"quick_run", as_c_function(quick_run), METH_VARARGS | METH_KEYWORDS, kQuickRunDoc},
    {"list_presets", list_presets, METH_NOARGS, kListPresetsDoc},
    {"list_detectors", list_detectors, METH_NOARGS, kListDetectorsDoc},
    {"list_strategies", list_strategies, METH_NOARGS, kListStrategiesDoc},
    {"list_observers", list_observers, METH_NOARGS, kListObserversDoc},
    {"get_version", get_version, METH_NOARGS, kGetVersionDoc},
    {"serve", as_c_function(serve), METH_VARARGS | METH_KEYWORDS, kServeDoc},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 (not -1) makes the interpreter call PyInit again on every later
// initialisation instead of copying the first module's dictionary into a new
// module, so PyInit can hand back the one module or refuse another interpreter.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_morva_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

// Members in their fixed order: the classes, then the functions.
void init_module(PyObject* module) {
  create_classes();
  check_status(PyModule_AddObjectRef(module, "HarnessRunResult", harness_run_result_class()));
  check_status(PyModule_AddObjectRef(module, "PyHarness", py_harness_class()));
  check_status(PyModule_AddFunctions(module, functions));
}

}  // namespace
}  // namespace morva::py

PyMODINIT_FUNC PyInit__morva_sdk() {
  using namespace morva::py;
  return guarded([]() -> PyObject* {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module != nullptr) {
      // The classes and functions belong to the first interpreter's object space.
      if (interpreter != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "_morva_sdk can be imported by one interpreter per process only");
        return nullptr;
      }
      return Py_NewRef(g_module);
    }
    Ref module = checked(PyModule_Create(&module_definition));
    init_module(module.get());
    g_module = Py_NewRef(module.get());
    g_interpreter = interpreter;
    return module.release();
  });
}
