/*
 * Builds the two Python classes of the _morva_sdk module from type specs, along with the entry
 * points that wrap harness runs for Python. HarnessRunResult is a read-only wrapper of one run's
 * record that Python cannot instantiate; PyHarness holds the preset text it was constructed with.
 * create_classes must run before any object is made, since both class pointers start null. Each
 * method reads its arguments with ArgumentReader and hands them to run_to_python. That function
 * runs the harness call on the calling thread and returns a new HarnessRunResult, or throws
 * RunError with the agent's error.
 */
#include "classes.h"

#include <new>
#include <utility>

#include <fmt/format.h>

#include "arguments.h"
#include "docs.h"
#include "errors.h"

namespace morva::py {
namespace {

// Instances keep their record as a C++ member after the object header: it is
// constructed in place once the interpreter has allocated the object and
// destroyed before the memory goes back.
struct HarnessRunResultObject {
  // The header must come first so that a PyObject* of this class can be cast to the struct and
  // back.
  PyObject_HEAD
  HarnessRunResult record;
};

// Holds the preset text exactly as the caller gave it; it is only interpreted when run or dry_run
// passes it on.
struct PyHarnessObject {
  PyObject_HEAD
  std::string preset;
};

// Null until create_classes runs; each then holds the reference PyType_FromSpec returned, which
// the shown code never drops.
PyTypeObject* g_harness_run_result = nullptr;
PyTypeObject* g_py_harness = nullptr;

// PyType_GenericAlloc returns zeroed memory with the header set, but a C++ member still needs its
// constructor. The value is therefore moved in with placement new before the object is handed out.
template <class Object, class Member>
Ref allocate(PyTypeObject* type, Member Object::*member, Member value) {
  Ref self = checked(PyType_GenericAlloc(type, 0));
  new (&(reinterpret_cast<Object*>(self.get())->*member)) Member(std::move(value));
  return self;
}

// Undoes allocate in reverse: the member's destructor runs while the memory still belongs to the
// object, then the class's own free slot returns it.
template <class Object, class Member>
void deallocate(PyObject* self, Member Object::*member) {
  (reinterpret_cast<Object*>(self)->*member).~Member();
  // The type is read before freeing, since self must not be touched afterwards.
  PyTypeObject* type = Py_TYPE(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);  // instances of heap types hold their class
}

// Valid only for a HarnessRunResult; the getters and methods below are reached only through that
// class's slots.
const HarnessRunResult& record_of(PyObject* self) {
  return reinterpret_cast<HarnessRunResultObject*>(self)->record;
}

const std::string& preset_of(PyObject* self) {
  return reinterpret_cast<PyHarnessObject*>(self)->preset;
}

// ---- HarnessRunResult ------------------------------------------------------

void result_dealloc(PyObject* self) { deallocate(self, &HarnessRunResultObject::record); }

// Each returns a new reference, owned by the Ref.
Ref bool_object(bool value) { return checked(PyBool_FromLong(value ? 1 : 0)); }
// Unsigned long long keeps the whole 64-bit range of the counts.
Ref count_object(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// Every access builds a fresh Python object from the stored record.
PyObject* get_agent_id(PyObject* self, void*) {
  return guarded([&] { return new_str(record_of(self).agent_id).release(); });
}
PyObject* get_success(PyObject* self, void*) {
  return guarded([&] { return bool_object(record_of(self).success).release(); });
}
PyObject* get_observation_count(PyObject* self, void*) {
  return guarded([&] { return count_object(record_of(self).observation_count).release(); });
}
PyObject* get_detection_count(PyObject* self, void*) {
  return guarded([&] { return count_object(record_of(self).detection_count).release(); });
}
PyObject* get_intervention_count(PyObject* self, void*) {
  return guarded([&] { return count_object(record_of(self).intervention_count).release(); });
}

// Keys match the getters' names and come in the same order.
PyObject* result_to_dict(PyObject* self, PyObject*) {
  return guarded([&] {
    const HarnessRunResult& record = record_of(self);
    Ref dict = checked(PyDict_New());
    auto put = [&](const char* key, Ref value) {
      check_status(PyDict_SetItemString(dict.get(), key, value.get()));
    };
    put("agent_id", new_str(record.agent_id));
    put("success", bool_object(record.success));
    put("observation_count", count_object(record.observation_count));
    put("detection_count", count_object(record.detection_count));
    put("intervention_count", count_object(record.intervention_count));
    return dict.release();
  });
}

// success is written in lower case, not as Python's True or False, the counts appear under short
// labels, and agent_id sits between quotes without escaping.
PyObject* result_repr(PyObject* self) {
  return guarded([&] {
    const HarnessRunResult& r = record_of(self);
    return new_str(fmt::format("HarnessRunResult(agent_id='{}', success={}, obs={}, det={}, int={})",
                               r.agent_id, r.success ? "true" : "false", r.observation_count,
                               r.detection_count, r.intervention_count))
        .release();
  });
}

// No setter is given, so assigning any of these attributes fails in Python.
PyGetSetDef result_getset[] = {
    {"agent_id", get_agent_id, nullptr, kAgentIdDoc, nullptr},
    {"success", get_success, nullptr, kSuccessDoc, nullptr},
    {"observation_count", get_observation_count, nullptr, kObservationCountDoc, nullptr},
    {"detection_count", get_detection_count, nullptr, kDetectionCountDoc, nullptr},
    {"intervention_count", get_intervention_count, nullptr, kInterventionCountDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_NOARGS: to_dict takes no arguments besides the instance.
PyMethodDef result_methods[] = {
    {"to_dict", result_to_dict, METH_NOARGS, kToDictDoc},
    {nullptr, nullptr, 0, nullptr},
};

// With no tp_new and with DISALLOW_INSTANTIATION set, objects of this class come only from
// new_harness_run_result.
PyType_Slot result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, result_getset},
    {Py_tp_methods, result_methods},
    {Py_tp_doc, const_cast<char*>(kHarnessRunResultDoc)},
    {0, nullptr},
};

// The dotted name gives the class its __module__; its __name__ is the part after
// the dot. Without a dot the interpreter warns at import time.
PyType_Spec result_spec = {
    "_morva_sdk.HarnessRunResult",
    sizeof(HarnessRunResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    result_slots,
};

// ---- PyHarness -------------------------------------------------------------

void harness_dealloc(PyObject* self) { deallocate(self, &PyHarnessObject::preset); }

// required counts the leading parameters without defaults: the constructor's preset is optional,
// and run_with needs only its task. Each names list ends in null, which ArgumentReader counts up
// to.
constexpr Parameters kConstructor{"PyHarness", {"preset", nullptr}, 0};
constexpr Parameters kRun{"run", {"task", nullptr}, 1};
constexpr Parameters kDryRun{"dry_run", {"task", nullptr}, 1};
constexpr Parameters kRunWith{"run_with", {"task", "preset", "turns", nullptr}, 1};

// The type argument is left unused: the class lacks Py_TPFLAGS_BASETYPE, so it is always
// PyHarness.
PyObject* harness_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ArgumentReader arguments(kConstructor, args, kwargs);
    // Without a preset, the instance stores "solo".
    return new_py_harness(arguments.text(0, kDefaultPreset)).release();
  });
}

// Runs with the stored preset and 4 turns.
PyObject* harness_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ArgumentReader arguments(kRun, args, kwargs);
    std::string task = arguments.text(0);
    return run_to_python(task, preset_of(self), kDefaultTurns, RunKind::Normal).release();
  });
}

// Same as harness_run, but a dry run.
PyObject* harness_dry_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ArgumentReader arguments(kDryRun, args, kwargs);
    std::string task = arguments.text(0);
    return run_to_python(task, preset_of(self), kDefaultTurns, RunKind::Dry).release();
  });
}

// The instance's own preset plays no part: like quick_run, the default is solo.
PyObject* harness_run_with(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ArgumentReader arguments(kRunWith, args, kwargs);
    std::string task = arguments.text(0);
    std::string preset = arguments.text(1, kDefaultPreset);
    // Converted after task and preset, so a bad earlier argument is reported first. A bool is
    // accepted, and a negative value or one above 4294967295 raises OverflowError.
    auto turns = arguments.number<std::uint32_t>(2, kDefaultTurns);
    return run_to_python(task, preset, turns, RunKind::Normal).release();
  });
}

PyObject* harness_repr(PyObject* self) {
  // The stored text goes between the quotes as it is, quotes and all.
  return guarded([&] { return new_str("PyHarness(preset='" + preset_of(self) + "')").release(); });
}

// These functions take keywords, so each is cast through a plain function pointer to PyCFunction;
// METH_KEYWORDS makes the interpreter call it with all three arguments.
PyMethodDef harness_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(harness_run)),
     METH_VARARGS | METH_KEYWORDS, kRunDoc},
    {"run_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(harness_run_with)),
     METH_VARARGS | METH_KEYWORDS, kRunWithDoc},
    {"dry_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(harness_dry_run)),
     METH_VARARGS | METH_KEYWORDS, kDryRunDoc},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new makes PyHarness callable from Python.
PyType_Slot harness_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(harness_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(harness_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(harness_repr)},
    {Py_tp_methods, harness_methods},
    // The class's text signature, then its doc text.
    {Py_tp_doc, const_cast<char*>(kPyHarnessDoc)},
    {0, nullptr},
};

PyType_Spec harness_spec = {
    "_morva_sdk.PyHarness",
    sizeof(PyHarnessObject),
    0,
    Py_TPFLAGS_DEFAULT,
    harness_slots,
};

// The new class reference is released into the caller's keeping rather than dropped.
PyTypeObject* create_class(PyType_Spec& spec) {
  return reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release());
}

}  // namespace

// Must run once before any function below. The result class is made first, so a failure on the
// second leaves the first pointer set.
void create_classes() {
  g_harness_run_result = create_class(result_spec);
  g_py_harness = create_class(harness_spec);
}

// Borrowed: no reference is added for the caller.
PyObject* harness_run_result_class() { return reinterpret_cast<PyObject*>(g_harness_run_result); }
PyObject* py_harness_class() { return reinterpret_cast<PyObject*>(g_py_harness); }

Ref new_harness_run_result(HarnessRunResult result) {
  return allocate(g_harness_run_result, &HarnessRunResultObject::record, std::move(result));
}

Ref run_to_python(std::string_view task, std::string_view preset, std::uint32_t turns,
                  RunKind kind) {
  // The run holds the interpreter's lock on its own thread, so the signal
  // handlers only run when it asks: a pending Ctrl+C raises KeyboardInterrupt
  // here, between two passes, and unwinds the run.
  const RunCheckpoint python_signals = [] { check_status(PyErr_CheckSignals()); };
  // Blocks this thread until the run ends.
  Result<HarnessRunResult> result = run_harness_call(task, preset, turns, kind, python_signals);
  // An agent's error text becomes a RunError.
  if (!result) throw RunError(result.error());
  return new_harness_run_result(std::move(result).value());
}

// The preset is stored verbatim.
Ref new_py_harness(std::string preset) {
  return allocate(g_py_harness, &PyHarnessObject::preset, std::move(preset));
}

}  // namespace morva::py
