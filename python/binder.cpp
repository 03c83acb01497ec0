/*
 * Parses method text signatures, binds call arguments to them, and converts single Python objects
 * into native values. A Signature is built once per method; it holds the parameter list and the
 * positional counts that Args::bind checks a call against. A call that needs any check goes
 * through bind_checked, which fills slots from positional arguments and then from keywords, and
 * raises the module's TypeError texts. Every converter returns false with a Python error pending.
 * After a failed plain converter, name_argument_error rewrites only an exact TypeError so that it
 * names the argument.
 */
#include "binder.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "errors.h"

namespace orvane::py {
namespace {

// Strips only spaces and newlines, which are the only padding the text signatures use around
// parameters and names.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits the parameter list at top-level commas; defaults may hold brackets
// and quoted text.
std::vector<std::string_view> split_params(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  // Brackets and commas inside quotes are ignored, and a backslash skips the next character. For
  // example, "a, b=(1, 2), c='x,y'" splits into three pieces.
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(list.substr(start));
  // An empty list gives no parameters. A trailing comma, as in "a, ", pushes an empty piece, which
  // the Signature constructor rejects.
  if (!last.empty() || !out.empty()) out.push_back(last);
  return out;
}

// Joins names as 'a', 'a' and 'b', or 'a', 'b' and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator before the last name is " and ", and every earlier one is ", ". So three names
    // give 'a', 'b' and 'c'.
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += cat({"'", names[i], "'"});
  }
  return out;
}

// Returns false so that callers can write `return raise_type_error(...)`.
bool raise_type_error(const std::string& message) {
  raise_message(PyExc_TypeError, message);
  return false;
}

bool raise_overflow(const char* message = "out of range integral type conversion attempted") {
  raise_message(PyExc_OverflowError, message);
  return false;
}

// Converts through the index protocol to a long long; a value outside that
// range raises the narrow-integer OverflowError text.
bool narrow_integer(PyObject* obj, long long& out) {
  // The index protocol accepts int and objects with __index__. A float fails here with the
  // interpreter's TypeError.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A value outside long long gets the narrow-integer text rather than the interpreter's own
  // OverflowError text.
  if (overflow != 0) return raise_overflow();
  // -1 is also a valid result, so only a pending error marks a failure.
  return !(out == -1 && PyErr_Occurred());
}

// Returns an empty string and clears the error on any failure, so that error texts can be built
// without leaving a second exception pending.
std::string str_of(PyObject* obj) {
  Ref s = Ref::steal(PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

// The method name is the text before the first '(', and the parameter list ends at ")\n--\n\n".
// For example, "changes_after($self, after_tx_id=None, limit=100)\n--\n\n" gives the full name
// "Store.changes_after()", two positional parameters and no required ones.
Signature::Signature(std::string_view class_name, std::string_view doc, ArgumentCause cause) : cause_(cause) {
  const size_t open = doc.find('(');
  const size_t end = doc.find(")\n--\n\n");
  if (open == std::string_view::npos || end == std::string_view::npos || end < open) {
    throw std::logic_error("malformed text signature");
  }
  method_name_ = std::string(doc.substr(0, open));
  full_name_ = cat({class_name, ".", method_name_, "()"});
  bool keyword_only = false;
  for (std::string_view p : split_params(doc.substr(open + 1, end - open - 1))) {
    if (p.empty()) throw std::logic_error("malformed text signature");
    // "/" only marks positional-only parameters. It is skipped, so those parameters can still be
    // bound by keyword.
    if (p.front() == '$') continue;  // the receiver
    if (p == "*") {
      keyword_only = true;
      continue;
    }
    if (p == "/") continue;
    // This check comes after the bare "*" case, so only "*args" and "**kwargs" forms reach it.
    if (p.front() == '*') throw std::logic_error("variadic parameters are not supported");
    const size_t eq = p.find('=');
    Param param;
    param.name = std::string(trim(p.substr(0, eq)));
    param.required = eq == std::string_view::npos;
    param.keyword_only = keyword_only;
    params_.push_back(std::move(param));
  }
  // Args stores its bindings in a fixed array of kMaxParams slots, so a longer signature could not
  // be bound.
  if (params_.size() > kMaxParams) throw std::logic_error("too many parameters");
  // keyword_only never turns off once "*" is seen. That keeps positional parameters ahead of
  // keyword-only ones, which the slot indexing in binding relies on.
  for (const Param& p : params_) {
    if (p.keyword_only) {
      requires_keyword_ = requires_keyword_ || p.required;
      continue;
    }
    ++positional_;
    if (p.required) ++required_positional_;
  }
}

void Signature::throw_unknown_parameter() { throw std::logic_error("unknown parameter name"); }

bool Args::bind_checked(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Clears every slot first, because the keyword and missing-argument checks below read slots that
  // no positional argument filled.
  sig_ = &sig;
  slots_.fill(nullptr);
  const auto& params = sig.params();
  const size_t positional = sig.positional();
  const size_t required_positional = sig.required_positional();
  const size_t given = static_cast<size_t>(nargs);
  // For required 1, positional 2 and 3 given, the message reads "X takes from 1 to 2 positional
  // arguments but 3 were given".
  if (given > positional) {
    const std::string count = required_positional == positional
                                  ? std::to_string(positional)
                                  : cat({"from ", std::to_string(required_positional), " to ", std::to_string(positional)});
    return raise_type_error(cat({sig.full_name(), " takes ", count, " positional arguments but ", std::to_string(given),
                                 given == 1 ? " was" : " were", " given"}));
  }
  // Positional parameters come first in a signature, so the i-th positional
  // argument is the i-th parameter.
  for (size_t i = 0; i < given; ++i) slots_[i] = args[i];

  // In the fastcall convention, keyword values follow the positional ones in args, so keyword k's
  // value is args[nargs + k].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (key == nullptr) return false;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (text == nullptr) return false;
    const std::string_view name(text, static_cast<size_t>(len));
    // params.size() serves as the "not found" marker for the linear search.
    size_t index = params.size();
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == name) {
        index = i;
        break;
      }
    }
    if (index == params.size()) {
      return raise_type_error(cat({sig.full_name(), " got an unexpected keyword argument '", name, "'"}));
    }
    // A slot that is already set means the name was given both positionally and by keyword, or
    // twice by keyword.
    if (slots_[index] != nullptr) {
      return raise_type_error(cat({sig.full_name(), " got multiple values for argument '", name, "'"}));
    }
    slots_[index] = args[nargs + k];
  }

  // Missing positional parameters are reported before keyword-only ones, and only the first group
  // that has any missing names is raised.
  for (bool keyword_only : {false, true}) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].keyword_only == keyword_only && params[i].required && slots_[i] == nullptr) {
        missing.push_back(params[i].name);
      }
    }
    if (!missing.empty()) {
      return raise_type_error(cat({sig.full_name(), " missing ", std::to_string(missing.size()), " required ",
                                   keyword_only ? "keyword" : "positional",
                                   missing.size() == 1 ? " argument: " : " arguments: ", quoted_list(missing)}));
    }
  }
  return true;
}

// Falls back to "?" when the qualified name cannot be read.
std::string type_qualname(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return str_of(name.get());
}

bool raise_not_instance(PyObject* obj, std::string_view expected) noexcept {
  guard([&]() -> PyObject* {
    // None gets its own wording without the word "object". Every other object is described by its
    // type's qualified name.
    if (obj == Py_None) return raise_message(PyExc_TypeError, cat({"'None' is not an instance of '", expected, "'"}));
    return raise_message(PyExc_TypeError,
                         cat({"'", type_qualname(obj), "' object is not an instance of '", expected, "'"}));
  });
  return false;
}

void name_argument_error(const ArgumentName& argument) noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Takes the pending error out of the interpreter. Any error other than exactly TypeError is put
  // back unchanged, and a TypeError subclass is put back too.
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalising makes value an exception instance, so it can be turned into text and attached as a
  // cause.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref old_type = Ref::steal(type);
  Ref old_value = Ref::steal(value);
  Ref old_tb = Ref::steal(tb);
  guard([&]() -> PyObject* {
    const std::string text = cat({"argument '", argument.name, "': ", str_of(old_value.get())});
    Ref message = text_object(text);
    if (!message) return nullptr;
    Ref renamed = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!renamed) return nullptr;
    // Original: the old TypeError itself becomes the cause, with its traceback kept. Inherited:
    // the new error takes over the old one's cause, if it has one.
    if (old_value && argument.cause == ArgumentCause::Original) {
      // The cause keeps the traceback of the conversion that raised it.
      if (old_tb && PyException_SetTraceback(old_value.get(), old_tb.get()) != 0) return nullptr;
      PyException_SetCause(renamed.get(), old_value.release());  // steals the reference
    } else if (old_value) {
      if (PyObject* cause = PyException_GetCause(old_value.get())) {
        PyException_SetCause(renamed.get(), cause);  // steals `cause`
      }
    }
    Py_INCREF(PyExc_TypeError);
    // The renamed error is restored without a traceback. The old type, value and traceback
    // references are released when their Refs go out of scope.
    PyErr_Restore(PyExc_TypeError, renamed.release(), nullptr);
    return nullptr;
  });
}

// Bytes subclasses are accepted here. The view points into obj's own buffer.
bool to_bytes_checked(PyObject* obj, BytesView& out) {
  if (!PyBytes_Check(obj)) return raise_not_instance(obj, "bytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return false;
  out = BytesView(data, static_cast<size_t>(len));
  return true;
}

// Exact bytes are kept by reference. A subclass instance is copied into a new exact bytes object,
// and the view is re-pointed at that copy's buffer so that the view and its owner always match.
bool to_staged_bytes(PyObject* obj, StagedBytes& out) {
  BytesView view;
  if (!to_bytes(obj, view)) return false;
  Ref object = PyBytes_CheckExact(obj) ? Ref::borrow(obj) : bytes_object(view);
  if (!object) return false;
  if (object.get() != obj) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(object.get(), &data, &len) != 0) return false;
    view = BytesView(data, static_cast<size_t>(len));
  }
  out = StagedBytes(std::move(object), view);
  return true;
}

bool to_bytes_copy(PyObject* obj, Bytes& out) {
  BytesView view;
  if (!to_bytes(obj, view)) return false;
  out.assign(view);
  return true;
}

bool begin_sequence(PyObject* obj, Ref& iterator) {
  // A str is itself a sequence, so it is refused before the general sequence check.
  if (PyUnicode_Check(obj)) return raise_type_error("Can't extract `str` to `Vec`");
  if (obj == Py_None || !PySequence_Check(obj)) return raise_not_instance(obj, "Sequence");
  iterator = Ref::steal(PyObject_GetIter(obj));
  return static_cast<bool>(iterator);
}

// Both bytes and bytearray contents are copied into out.
bool to_byte_like(PyObject* obj, Bytes& out) {
  if (PyBytes_Check(obj)) return to_bytes_copy(obj, out);
  if (PyByteArray_Check(obj)) {
    const char* data = PyByteArray_AsString(obj);
    const Py_ssize_t len = PyByteArray_Size(obj);
    if (data == nullptr || len < 0) return false;
    out.assign(data, static_cast<size_t>(len));
    return true;
  }
  Ref it;
  if (!begin_sequence(obj, it)) return false;
  out.clear();
  // PyIter_Next returns null both at the end and on an error. The final PyErr_Occurred check tells
  // the two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    uint8_t byte = 0;
    if (!to_u8(item.get(), byte)) return false;
    out.push_back(static_cast<char>(byte));
  }
  return !PyErr_Occurred();
}

bool to_path(PyObject* obj, std::string& out) {
  // Accepts str, bytes and path-like objects. A bytes result from fspath is then refused with the
  // 'str' instance text.
  Ref fspath = Ref::steal(PyOS_FSPath(obj));
  if (!fspath) return false;
  if (!PyUnicode_Check(fspath.get())) return raise_not_instance(fspath.get(), "str");
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!encoded) return false;
  BytesView view;
  if (!to_bytes(encoded.get(), view)) return false;
  // Rejecting an interior NUL keeps a C file call from silently seeing a shorter name.
  if (view.find('\0') != BytesView::npos) {
    raise_error(ErrorClass::Io, "I/O error: path contains an interior NUL byte");
    return false;
  }
  out.assign(view);
  return true;
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return raise_not_instance(obj, "str");
  Py_ssize_t len = 0;
  // A str that cannot be encoded to UTF-8, such as one holding a lone surrogate, fails here with
  // the interpreter's error.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(len));
  return true;
}

// Only the two bool singletons and numpy bool scalars pass. An int such as 1 is refused.
bool to_bool(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  // numpy's bool scalars (bool_ in numpy 1, bool in numpy 2).
  PyTypeObject* type = Py_TYPE(obj);
  const std::string name = [&] {
    Ref n = Ref::steal(PyType_GetName(type));
    if (!n) {
      PyErr_Clear();
      return std::string();
    }
    return str_of(n.get());
  }();
  if (name == "bool_" || name == "bool") {
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) PyErr_Clear();
    // The type's __module__ must be a str equal to exactly "numpy", so a same-named type from
    // another module is refused.
    if (module && PyUnicode_Check(module.get()) && str_of(module.get()) == "numpy") {
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) return false;
      out = truth == 1;
      return true;
    }
  }
  return raise_not_instance(obj, "bool");
}

// A negative value or one of 2**64 and above raises the interpreter's OverflowError.
bool to_u64(PyObject* obj, uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i64(PyObject* obj, int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_u32(PyObject* obj, uint32_t& out) {
  long long v = 0;
  if (!narrow_integer(obj, v)) return false;
  // For example, 4294967296 and -1 both raise the narrow-integer OverflowError.
  if (v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) return raise_overflow();
  out = static_cast<uint32_t>(v);
  return true;
}

bool to_i32(PyObject* obj, int32_t& out) {
  long long v = 0;
  if (!narrow_integer(obj, v)) return false;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return raise_overflow();
  out = static_cast<int32_t>(v);
  return true;
}

bool to_u8(PyObject* obj, uint8_t& out) {
  long long v = 0;
  if (!narrow_integer(obj, v)) return false;
  // For example, 256 and -1 raise OverflowError. to_byte_like uses this check for each sequence
  // item.
  if (v < 0 || v > 255) return raise_overflow();
  out = static_cast<uint8_t>(v);
  return true;
}

bool to_text_pairs(const ArgumentName& argument, PyObject* obj, std::vector<std::pair<Bytes, Bytes>>& out) {
  if (!PyDict_Check(obj)) {
    raise_not_instance(obj, "dict");
    // Only the non-dict case is renamed after the argument. Key and value errors pass through
    // unnamed.
    name_argument_error(argument);
    return false;
  }
  out.clear();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Encoding a str runs no Python code, so the dict cannot change under the walk.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::pair<Bytes, Bytes> pair;
    // On failure, out keeps the pairs converted so far.
    if (!to_text(key, pair.first) || !to_text(value, pair.second)) return false;
    out.push_back(std::move(pair));
  }
  return true;
}

bool check_pair(PyObject* obj, PyObject*& a, PyObject*& b) {
  if (!PyTuple_Check(obj)) return raise_not_instance(obj, "tuple");
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != 2) return raise_type_error(cat({"expected tuple of length 2, but got tuple of length ", std::to_string(n)}));
  // The two items are borrowed references that live as long as the tuple.
  a = PyTuple_GetItem(obj, 0);
  b = PyTuple_GetItem(obj, 1);
  return a != nullptr && b != nullptr;
}

// Raises the module's domain error with the given message. Returns true only for an exact length
// match.
bool require_length(BytesView id, size_t length, std::string_view message) noexcept {
  if (id.size() == length) return true;
  raise_domain_error(message);
  return false;
}

}  // namespace orvane::py
