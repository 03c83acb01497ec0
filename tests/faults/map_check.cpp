// Test-only check of a store's committed map, exported from the fault-injection build of the Python
// module so that Python tests can run it through ctypes after each step. Never part of an installed
// module.

#include <Python.h>

#include "methods.h"
#include "py.h"

extern "C" {

// Checks the structure of the committed map of `store`, a Store object: gives "" when it is sound,
// else a description of the first violation found. Raises as a Store method does when `store` is not a
// Store or its slot refuses (a transaction holds it, it is closed). Call it through ctypes.PyDLL, which
// keeps the interpreter lock, with a py_object argument and result.
__attribute__((visibility("default"))) PyObject* orvane_check_map(PyObject* store) {
  using namespace orvane;
  return py::guard([&]() -> PyObject* {
    py::PyStore* self = py::as_store_checked(store);
    if (self == nullptr) return nullptr;
    auto broken = py::with_open_store(*self, [](storage::Store& s) { return s.map().check_invariants(); });
    if (!broken) return nullptr;
    return py::text_object(*broken).release();
  });
}

}  // extern "C"
