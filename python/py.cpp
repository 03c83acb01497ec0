#include "py.h"

namespace orvane::py {

PyObject* pairs_list(const std::vector<std::pair<std::string, std::string>>& pairs) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < pairs.size(); ++i) {
    Ref key = bytes_object(pairs[i].first);
    if (!key) return nullptr;
    Ref value = bytes_object(pairs[i].second);
    if (!value) return nullptr;
    Ref tuple = Ref::steal(PyTuple_New(2));
    if (!tuple) return nullptr;
    PyTuple_SetItem(tuple.get(), 0, key.release());
    PyTuple_SetItem(tuple.get(), 1, value.release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list.release();
}

}  // namespace orvane::py
