// Module initialisation and the three classes' type objects.

#include <Python.h>

#include <new>
#include <string>

#include "errors.h"
#include "methods.h"
#include "types.h"

namespace orvane::py {
namespace {

// Returns null without allocating when the type could not be created, so the caller sees the
// exception the type getter set. PyType_GenericAlloc hands back zero-filled memory and, for these
// heap types, takes a reference to the type; the C++ members are still unconstructed, so every
// new_* function placement-constructs each member before the object is used.
template <class T>
T* alloc_instance(PyTypeObject* type) noexcept {
  if (type == nullptr) return nullptr;
  PyObject* obj = PyType_GenericAlloc(type, 0);
  return reinterpret_cast<T*>(obj);
}

// Frees an instance after its C++ members are destroyed; heap-type instances
// hold a reference to their type.
void free_instance(PyObject* self) noexcept {
  // The type is read before the free call because `self` is gone afterwards. The reference
  // released after the free matches the one the allocation took on the type.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The destructor must run before the memory is freed; in the other order the slot handle would be
// destroyed from freed memory.
void store_dealloc(PyObject* self) noexcept {
  auto* store = reinterpret_cast<PyStore*>(self);
  // Dropping the last slot handle of an Open slot closes the engine store.
  store->~PyStore();
  free_instance(self);
}

// The store is handed back before the destructor runs, because the destructor would otherwise
// destroy the moved-in engine store along with the unique_ptr. The check avoids dereferencing an
// empty slot handle and skips a transaction whose store was already moved out.
void transaction_dealloc(PyObject* self) noexcept {
  auto* tx = reinterpret_cast<PyTransaction*>(self);
  // An unfinished transaction hands its engine store back, as a rollback that
  // cannot fail; the slot decides whether it takes it or it is closed.
  if (tx->store && tx->slot) return_store_quietly(*tx->slot, std::move(tx->store));
  tx->~PyTransaction();
  free_instance(self);
}

void report_dealloc(PyObject* self) noexcept {
  reinterpret_cast<PyVerificationReport*>(self)->~PyVerificationReport();
  free_instance(self);
}

// One getter is instantiated per member pointer, so each counter in kReportGetters gets its own
// function that returns a new int.
template <uint64_t PyVerificationReport::*Field>
PyObject* report_count(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PyVerificationReport*>(self)->*Field);
}

PyObject* report_store_id(PyObject* self, void*) noexcept {
  auto* r = reinterpret_cast<PyVerificationReport*>(self);
  // Exactly 16 bytes, the same count that new_verification_report copies from the engine header.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->store_id), 16);
}

PyObject* report_has_torn_tail(PyObject* self, void*) noexcept {
  return boolean(reinterpret_cast<PyVerificationReport*>(self)->has_torn_tail);
}

// The text is built with std::to_string and string concatenation, which can throw std::bad_alloc;
// guard turns that into MemoryError. Example output: "VerificationReport(file_bytes=4096,
// valid_bytes=4000, ..., has_torn_tail=true)", with the flag spelled in lower case.
PyObject* report_repr(PyObject* self) noexcept {
  return guard([&]() -> PyObject* {
    auto* r = reinterpret_cast<PyVerificationReport*>(self);
    const std::string text = cat({"VerificationReport(file_bytes=", std::to_string(r->file_bytes),
                                  ", valid_bytes=", std::to_string(r->valid_bytes),
                                  ", records=", std::to_string(r->records),
                                  ", committed_transactions=", std::to_string(r->committed_transactions),
                                  ", pending_transactions=", std::to_string(r->pending_transactions),
                                  ", keys=", std::to_string(r->keys),
                                  ", has_torn_tail=", r->has_torn_tail ? "true" : "false", ")"});
    return text_object(text).release();
  });
}

// Every entry has a null setter, so the attributes are read-only; the all-null entry ends the
// table.
PyGetSetDef kReportGetters[] = {
    {"file_bytes", report_count<&PyVerificationReport::file_bytes>, nullptr, nullptr, nullptr},
    {"valid_bytes", report_count<&PyVerificationReport::valid_bytes>, nullptr, nullptr, nullptr},
    {"records", report_count<&PyVerificationReport::records>, nullptr, nullptr, nullptr},
    {"committed_transactions", report_count<&PyVerificationReport::committed_transactions>, nullptr, nullptr,
     nullptr},
    {"pending_transactions", report_count<&PyVerificationReport::pending_transactions>, nullptr, nullptr, nullptr},
    {"keys", report_count<&PyVerificationReport::keys>, nullptr, nullptr, nullptr},
    {"store_id", report_store_id, nullptr, nullptr, nullptr},
    {"has_torn_tail", report_has_torn_tail, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Creates a class: base object, no docstring, no instance dictionary or weak
// references, no constructor and no subclasses.
PyTypeObject* make_type(const char* name, int basicsize, PyType_Slot* slots) noexcept {
  // An itemsize of 0 gives fixed-size instances. Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python
  // code from calling the class, so instances come only from the new_* functions below. Without
  // Py_TPFLAGS_BASETYPE the class cannot be subclassed. On failure PyType_FromSpec returns null
  // with an exception set.
  PyType_Spec type_def{name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
}

// These stay null until a creation succeeds, so a failed attempt is retried on the next call.
PyTypeObject* g_store_type = nullptr;
PyTypeObject* g_transaction_type = nullptr;
PyTypeObject* g_report_type = nullptr;

// The class `cached` of a method owner, created on first use from the owner's
// method table and `dealloc`. Null with an exception set when either fails.
PyTypeObject* method_owner_type(PyTypeObject*& cached, MethodOwner owner, const char* name, int basicsize,
                                void (*dealloc)(PyObject*) noexcept) noexcept {
  if (cached == nullptr) {
    PyMethodDef* methods = nullptr;
    // method_table can throw, and this function is noexcept. std::bad_alloc is caught first
    // because it derives from std::exception; with the other order it would surface as an internal
    // fault instead of MemoryError. A duplicate-name std::logic_error becomes the internal-fault
    // exception.
    try {
      methods = method_table(owner);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    } catch (const std::exception& e) {
      raise_internal_fault(e.what());
      return nullptr;
    }
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    cached = make_type(name, basicsize, slots);
  }
  return cached;
}

// Adds `value` under `name` and appends the name to __all__ (created when the
// module has none).
int add_public(PyObject* module, const char* name, PyObject* value) {
  // A null value comes from a failed producer, such as a type getter, whose exception is already
  // set, so it is passed on unchanged.
  if (value == nullptr) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only AttributeError means "no __all__ yet"; any other lookup error propagates. The first
    // successful call creates the list, and later calls append to it.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || !PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) != 0) {
    raise_internal_fault("could not append __name__ to __all__");
    return -1;
  }
  // PyModule_AddObjectRef does not steal the reference, so the cached type pointers and the
  // caller's Ref keep their own.
  return PyModule_AddObjectRef(module, name, value);
}

int module_exec(PyObject* module) noexcept {
  // Names reach __all__ in this order: Store, Transaction, VerificationReport, the error classes
  // in enum order, then __version__. The first failure returns -1 and leaves the names added
  // before it in place.
  return guard_int([&]() -> int {
    if (!PyModule_Check(module)) {
      raise_message(PyExc_TypeError, cat({"'", type_qualname(module), "' object is not an instance of 'module'"}));
      return -1;
    }
    if (add_public(module, "Store", reinterpret_cast<PyObject*>(store_type())) != 0) return -1;
    if (add_public(module, "Transaction", reinterpret_cast<PyObject*>(transaction_type())) != 0) return -1;
    if (add_public(module, "VerificationReport", reinterpret_cast<PyObject*>(verification_report_type())) != 0) {
      return -1;
    }
    for (int i = 0; i < kErrorClassCount; ++i) {
      // The enum values are produced by casting 0 through kErrorClassCount-1.
      const auto c = static_cast<ErrorClass>(i);
      if (add_public(module, error_class_name(c), error_class(c)) != 0) return -1;
    }
    // If the string cannot be created, add_public sees null and returns -1 with the allocation
    // error set.
    Ref version = Ref::steal(PyUnicode_FromString("0.3.2"));
    return add_public(module, "__version__", version.get());
  });
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// Multi-phase initialisation: Py_mod_exec runs module_exec on the new module. An m_size of 0 means
// there is no per-module state; the type objects are process-wide globals.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyTypeObject* store_type() noexcept {
  // With PyType_FromSpec, the text before the last dot becomes __module__, so the class reports
  // "builtins".
  return method_owner_type(g_store_type, MethodOwner::Store, "builtins.Store", sizeof(PyStore), &store_dealloc);
}

PyTypeObject* transaction_type() noexcept {
  return method_owner_type(g_transaction_type, MethodOwner::Transaction, "builtins.Transaction",
                           sizeof(PyTransaction), &transaction_dealloc);
}

PyTypeObject* verification_report_type() noexcept {
  if (g_report_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&report_dealloc)},
        {Py_tp_getset, kReportGetters},
        {Py_tp_repr, reinterpret_cast<void*>(&report_repr)},
        {0, nullptr},
    };
    // This class has no method table, only the read-only getters and the repr.
    g_report_type = make_type("builtins.VerificationReport", sizeof(PyVerificationReport), slots);
  }
  return g_report_type;
}

PyStore* new_store_object(SlotHandle slot) noexcept {
  auto* obj = alloc_instance<PyStore>(store_type());
  if (obj == nullptr) return nullptr;
  // The slot handle is moved in only after allocation succeeds; when allocation fails, the
  // parameter is destroyed as the function returns.
  new (&obj->slot) SlotHandle(std::move(slot));
  new (&obj->borrow) BorrowFlag();
  return obj;
}

PyTransaction* new_transaction_object(std::unique_ptr<storage::Store> store, SlotHandle slot) noexcept {
  auto* obj = alloc_instance<PyTransaction>(transaction_type());
  if (obj == nullptr) {
    // Released as an unfinished transaction would be: the store goes back.
    return_store_quietly(*slot, std::move(store));
    return nullptr;
  }
  new (&obj->store) std::unique_ptr<storage::Store>(std::move(store));
  new (&obj->operations) StagedOperations();
  new (&obj->slot) SlotHandle(std::move(slot));
  // `finished` is assigned directly rather than placement-constructed; the zero-filled memory
  // would already hold false.
  obj->finished = false;
  new (&obj->borrow) BorrowFlag();
  new (&obj->staged_keys) StagedKeys();
  return obj;
}

PyVerificationReport* new_verification_report(const storage::VerifyReport& report) noexcept {
  auto* obj = alloc_instance<PyVerificationReport>(verification_report_type());
  if (obj == nullptr) return nullptr;
  obj->file_bytes = report.file_bytes;
  obj->valid_bytes = report.valid_bytes;
  obj->records = report.records;
  obj->committed_transactions = report.committed_transactions;
  obj->pending_transactions = report.pending_transactions;
  obj->keys = report.keys;
  for (size_t i = 0; i < 16; ++i) obj->store_id[i] = report.header.store_id[i];
  // Example: file_bytes 4096 and valid_bytes 4000 give true; when the two are equal the flag is
  // false.
  obj->has_torn_tail = report.valid_bytes < report.file_bytes;
  return obj;
}

}  // namespace orvane::py

// The function name must match the module name "_native" given in kModuleDef.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&orvane::py::kModuleDef); }
