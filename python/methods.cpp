#include "methods.h"

#include <algorithm>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

namespace orvane::py {
namespace {

struct AreaMethods {
  std::string area;
  std::vector<PyMethodDef> methods;
};

// Function-local so that registrars of any file may run before this file's
// own static initialisation.
std::vector<AreaMethods>& registry(MethodOwner owner) {
  static std::vector<AreaMethods> store_areas;
  static std::vector<AreaMethods> transaction_areas;
  return owner == MethodOwner::Store ? store_areas : transaction_areas;
}

// Set when a registrar of the class could not get the memory to register its
// area: the class's table would lack those methods, so none is ever built.
bool& registration_failed(MethodOwner owner) {
  static bool failed[2] = {false, false};
  return failed[static_cast<int>(owner)];
}

bool raise_receiver_error(PyObject* self, const char* class_name) {
  const std::string msg = cat({"'", type_qualname(self), "' object is not an instance of '", class_name, "'"});
  raise_message(PyExc_TypeError, msg);
  return false;
}

// `self` as an instance of `type` (class `class_name`), or null with TypeError
// set when it is not one; null with the creation error set when `type` is null.
template <class T>
T* as_checked(PyObject* self, PyTypeObject* type, const char* class_name) noexcept {
  if (type == nullptr) return nullptr;
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    guard([&]() -> PyObject* {
      raise_receiver_error(self, class_name);
      return nullptr;
    });
    return nullptr;
  }
  return reinterpret_cast<T*>(self);
}

}  // namespace

MethodRegistrar::MethodRegistrar(MethodOwner owner, std::string_view area,
                                 std::initializer_list<PyMethodDef> methods) {
  // Registrars run as the library is loaded, where an escaping exception
  // would end the process: short of memory, the class's import raises
  // MemoryError instead (see method_table).
  try {
    registry(owner).push_back(AreaMethods{std::string(area), std::vector<PyMethodDef>(methods)});
  } catch (const std::bad_alloc&) {
    registration_failed(owner) = true;
  }
}

PyMethodDef* method_table(MethodOwner owner) {
  static std::vector<PyMethodDef> tables[2];
  std::vector<PyMethodDef>& table = tables[static_cast<int>(owner)];
  if (!table.empty()) return table.data();
  if (registration_failed(owner)) throw std::bad_alloc();

  std::vector<AreaMethods> areas = registry(owner);
  std::stable_sort(areas.begin(), areas.end(), [](const AreaMethods& a, const AreaMethods& b) {
    const bool a_core = a.area == "core";
    const bool b_core = b.area == "core";
    if (a_core != b_core) return a_core;
    return a.area < b.area;
  });
  std::set<std::string> names;
  std::vector<PyMethodDef> built;
  for (const AreaMethods& area : areas) {
    for (const PyMethodDef& def : area.methods) {
      if (!names.insert(def.ml_name).second) {
        throw std::logic_error(std::string("method registered twice: ") + def.ml_name);
      }
      built.push_back(def);
    }
  }
  built.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  table = std::move(built);
  return table.data();
}

PyStore* as_store_checked(PyObject* self) noexcept { return as_checked<PyStore>(self, store_type(), "Store"); }

PyTransaction* as_transaction_checked(PyObject* self) noexcept {
  return as_checked<PyTransaction>(self, transaction_type(), "Transaction");
}

Borrow Borrow::refuse(bool exclusive) noexcept {
  raise_message(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
  return Borrow(nullptr, exclusive);
}

}  // namespace orvane::py
