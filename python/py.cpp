/*
 * Creates the internal-fault exception class on first use, raises an exception class with a single
 * text message, and expands a PairCopies buffer into Python tuples. The functions that return
 * `PyObject*` here follow the binding's new-reference-or-null convention.
 */
#include "py.h"

namespace orvane::py {
namespace {

// Process-wide: created under the interpreter lock at first use, never freed.
PyObject* g_internal_fault = nullptr;

}  // namespace

// If PyErr_NewException fails, the pointer stays null and the next call tries again.
PyObject* internal_fault_class() noexcept {
  if (g_internal_fault == nullptr) {
    g_internal_fault = PyErr_NewException("_native.InternalFault", PyExc_BaseException, nullptr);
  }
  return g_internal_fault;
}

PyObject* raise_internal_fault(std::string_view message) noexcept {
  // Clears the pending error first, so the fault replaces whatever error was already set.
  PyErr_Clear();
  PyObject* cls = internal_fault_class();
  if (cls == nullptr) return nullptr;  // the creation failure is the pending error
  return raise_message(cls, message);
}

PyObject* raise_message(PyObject* cls, std::string_view message) noexcept {
  Ref text = text_object(message);
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

// Walks the single buffer with a running offset. For example, pairs (3,5) then (2,0) read key
// [0,3), value [3,8), key [8,10), and then an empty value at 10.
PyObject* PairCopies::list() const noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lengths_.size())));
  if (!list) return nullptr;
  const char* at = bytes_.data();
  for (size_t i = 0; i < lengths_.size(); ++i) {
    const auto [key_size, value_size] = lengths_[i];
    Ref key = Ref::steal(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(key_size)));
    if (!key) return nullptr;
    at += key_size;
    Ref value = Ref::steal(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(value_size)));
    if (!value) return nullptr;
    at += value_size;
    PyObject* tuple = PyTuple_New(2);
    if (tuple == nullptr) return nullptr;
    // PyTuple_SetItem and PyList_SetItem steal references, so release() hands ownership over
    // without leaking or double-freeing.
    PyTuple_SetItem(tuple, 0, key.release());
    PyTuple_SetItem(tuple, 1, value.release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
}

}  // namespace orvane::py
