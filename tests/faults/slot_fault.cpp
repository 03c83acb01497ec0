// Test-only internal fault under a store's slot lock, exported from the fault-injection build of the
// Python module so that Python tests can poison a slot through ctypes. Never part of an installed module.

#include <Python.h>

#include <stdexcept>

#include "methods.h"
#include "py.h"

extern "C" {

// Throws std::logic_error("forced internal fault") from inside the slot lock of `store`, a Store object,
// as a broken invariant would: the call raises the internal-fault exception and the slot is poisoned.
// Raises as a Store method does when `store` is not a Store or its slot refuses. Call it through
// ctypes.PyDLL, which keeps the interpreter lock, with a py_object argument and result.
__attribute__((visibility("default"))) PyObject* orvane_fault_poison_slot(PyObject* store) {
  using namespace orvane;
  return py::guard([&]() -> PyObject* {
    py::PyStore* self = py::as_store_checked(store);
    if (self == nullptr) return nullptr;
    if (!py::with_open_store(*self, [](storage::Store&) { throw std::logic_error("forced internal fault"); })) {
      return nullptr;
    }
    return py::none();
  });
}

}  // extern "C"
