#pragma once
// Argument binding and conversion: the only place that knows the argument rules
// of the module's methods.
//
// A method's parameters come from its text signature (the head of its
// docstring, for example "get($self, key)\n--\n\n"): parameters after "*" are
// keyword-only, parameters with "=" are optional. `Args::bind` binds the
// positional and keyword arguments of one call to those parameters and raises
// the module's TypeError texts for missing, unexpected, duplicate and surplus
// arguments. `Args::convert` then converts one bound argument with a converter:
//
//   BytesView key;                          // required: always present
//   std::string durability = "data";        // optional: initialise with the default
//   std::optional<uint64_t> max_bytes;      // absent or None -> nullopt
//   if (!args.convert("key", key, to_bytes) ||
//       !args.convert("durability", durability, to_text) ||
//       !args.convert("max_bytes", max_bytes, to_optional(to_u64))) return nullptr;
//
// An absent optional argument leaves its output untouched. A conversion that
// fails with exactly TypeError is re-raised as TypeError "argument '{}': {}"
// naming the parameter, with the cause the method's Signature chooses (see
// ArgumentCause); any other failure (OverflowError, UnicodeEncodeError,
// IoError) passes unchanged. Convert in signature order and stop at the first
// failure; all of it happens before the store slot is locked, because
// converters may run Python code.
//
// A converter is a function `bool f(PyObject* obj, T& out)` that raises the
// conversion's own error, or one of the combinators below. Converters never
// reserve memory from a length that a Python object claims.

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "py.h"

namespace orvane::py {

inline constexpr size_t kMaxParams = 24;

// The cause of the TypeError that names a failed argument. The core, collection
// and object methods take over the cause of the conversion's TypeError; the
// messaging, job, scheduling and workflow methods make the conversion's
// TypeError itself the cause.
enum class ArgumentCause : uint8_t { Inherited, Original };

struct Param {
  std::string name;
  bool required = true;
  bool keyword_only = false;
};

// The parameters of one method, parsed from its text signature.
class Signature {
 public:
  // `class_name` is the Python class ("Store", "Transaction"); `doc` is the
  // method's docstring, whose head is the text signature; `cause` is what the
  // method's argument errors carry as their cause. Throws std::logic_error for
  // a malformed signature (a programming error).
  Signature(std::string_view class_name, std::string_view doc, ArgumentCause cause = ArgumentCause::Inherited);

  // "Store.get()": the name the binding errors show.
  const std::string& full_name() const { return full_name_; }
  const std::string& method_name() const { return method_name_; }
  const std::vector<Param>& params() const { return params_; }
  ArgumentCause cause() const { return cause_; }
  // Index of the parameter `name`; throws std::logic_error when there is none.
  size_t index_of(std::string_view name) const {
    for (size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].name == name) return i;
    }
    throw_unknown_parameter();
  }

  // The counts the binder checks a call against, computed once from the
  // parameters: positional parameters, the required ones among them, and
  // whether some keyword-only parameter is required.
  size_t positional() const { return positional_; }
  size_t required_positional() const { return required_positional_; }
  bool requires_keyword() const { return requires_keyword_; }

 private:
  [[noreturn]] static void throw_unknown_parameter();

  std::string method_name_;
  std::string full_name_;
  std::vector<Param> params_;
  ArgumentCause cause_ = ArgumentCause::Inherited;
  size_t positional_ = 0;
  size_t required_positional_ = 0;
  bool requires_keyword_ = false;
};

// Raises TypeError "'{}' object is not an instance of '{}'" with the qualified
// type name of `obj` and `expected`, or "'None' is not an instance of '{}'".
// Always returns false.
bool raise_not_instance(PyObject* obj, std::string_view expected) noexcept;

// The qualified name of the type of `obj` ("bytearray", "Outer.Inner").
std::string type_qualname(PyObject* obj);

// An argument as its errors name it: the parameter's name, and the cause that
// the TypeError naming it carries.
struct ArgumentName {
  std::string_view name;
  ArgumentCause cause = ArgumentCause::Inherited;
};

// When the pending error is exactly TypeError, replaces it by TypeError
// "argument '{name}': {message}" whose cause is the original's cause
// (Inherited) or the original itself (Original). Other errors stay.
void name_argument_error(const ArgumentName& argument) noexcept;

template <class C>
struct converter_traits {
  using value_type = typename C::value_type;
};
template <class T>
struct converter_traits<bool (*)(PyObject*, T&)> {
  using value_type = T;
};
template <class T>
struct converter_traits<bool (*)(const ArgumentName&, PyObject*, T&)> {
  using value_type = T;
};
template <class C>
using converted_t = typename converter_traits<std::decay_t<C>>::value_type;

// The arguments of one call, bound to a Signature. Holds borrowed references
// that live as long as the call.
class Args {
 public:
  // Binds fastcall arguments. False with TypeError set on a binding error.
  // A call with positional arguments only, as many as the signature accepts,
  // and no required keyword-only parameter binds without any further check.
  bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    sig_ = &sig;
    const size_t given = static_cast<size_t>(nargs);
    if (kwnames != nullptr || given < sig.required_positional() || given > sig.positional() ||
        sig.requires_keyword()) {
      return bind_checked(sig, args, nargs, kwnames);
    }
    const size_t count = sig.params().size();
    for (size_t i = 0; i < given; ++i) slots_[i] = args[i];
    for (size_t i = given; i < count; ++i) slots_[i] = nullptr;
    return true;
  }

  // The argument bound to `name`, or nullptr when it was not given.
  PyObject* get(std::string_view name) const { return slots_[sig_->index_of(name)]; }
  bool given(std::string_view name) const { return get(name) != nullptr; }

  // Converts the argument `name` into `out` (see the top of this file).
  template <class T, class C>
  bool convert(std::string_view name, T& out, C&& conv) const {
    PyObject* obj = get(name);
    if (obj == nullptr) return true;
    const ArgumentName argument{name, sig_->cause()};
    if constexpr (std::is_invocable_r_v<bool, C&, const ArgumentName&, PyObject*, T&>) {
      return conv(argument, obj, out);  // a converter that names its own errors
    } else {
      if (conv(obj, out)) return true;
      name_argument_error(argument);
      return false;
    }
  }

  const Signature& signature() const { return *sig_; }

 private:
  // The general binding: keywords, and every binding error in its order.
  bool bind_checked(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  const Signature* sig_ = nullptr;
  // Entries [0, parameter count) are set by bind; the rest are never read.
  std::array<PyObject*, kMaxParams> slots_;
};

// ---- Converters -----------------------------------------------------------

// Byte string: an instance of bytes or a subclass, as a view of its buffer
// (valid for the call).
bool to_bytes_checked(PyObject* obj, BytesView& out);
inline bool to_bytes(PyObject* obj, BytesView& out) {
  if (!PyBytes_CheckExact(obj)) return to_bytes_checked(obj, out);
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return false;
  out = BytesView(data, static_cast<size_t>(len));
  return true;
}
// Byte string kept beyond the call without copying exact bytes (see StagedBytes).
bool to_staged_bytes(PyObject* obj, StagedBytes& out);
// Byte string, copied (for values that outlive the call, such as staged ones).
bool to_bytes_copy(PyObject* obj, Bytes& out);
// Byte-like: bytes or bytearray (subclasses too) copied; a str refused with
// "Can't extract `str` to `Vec`"; any other sequence read item by item, each an
// integer 0..255 (OverflowError otherwise).
bool to_byte_like(PyObject* obj, Bytes& out);
// Path: a str, or an object whose fspath gives a str, encoded with the file
// system encoding. A path with an interior NUL byte raises IoError, so that no
// file call ever sees a truncated name.
bool to_path(PyObject* obj, std::string& out);
// Text: a str (or subclass), as UTF-8.
bool to_text(PyObject* obj, std::string& out);
// Flag: True or False, or a numpy bool scalar (recognised by its type's name and
// module, without importing numpy) through its truth value.
bool to_bool(PyObject* obj, bool& out);
// Integers through the interpreter's index protocol. u64 and i64 pass the
// interpreter's OverflowError on; the narrower ones raise OverflowError
// "out of range integral type conversion attempted".
bool to_u64(PyObject* obj, uint64_t& out);
bool to_i64(PyObject* obj, int64_t& out);
bool to_u32(PyObject* obj, uint32_t& out);
bool to_i32(PyObject* obj, int32_t& out);
bool to_u8(PyObject* obj, uint8_t& out);
// A dict (or subclass) of str keys and str values, read from the dict's own
// storage in insertion order, as UTF-8 pairs. A non-dict raises the named
// TypeError; a non-str key or value raises its TypeError without the argument
// name.
bool to_text_pairs(const ArgumentName& argument, PyObject* obj, std::vector<std::pair<Bytes, Bytes>>& out);

// Raises OrvaneStoreError `message` unless `id` is exactly `length` bytes long.
bool require_length(BytesView id, size_t length, std::string_view message) noexcept;
// Copies a converted fixed-size id (a std::array of bytes) after checking its
// length, as require_length does.
template <class Id>
bool parse_fixed_id(BytesView bytes, std::string_view message, Id& id) noexcept {
  if (!require_length(bytes, id.size(), message)) return false;
  id = fixed_id_from<Id>(bytes);
  return true;
}

// ---- Combinators ------------------------------------------------------------

// None (or an absent argument) gives nullopt; anything else goes to `inner`.
template <class C>
struct OptionalConverter {
  using value_type = std::optional<converted_t<C>>;
  C inner;
  bool operator()(PyObject* obj, value_type& out) const {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    converted_t<C> v{};
    if (!inner(obj, v)) return false;
    out = std::move(v);
    return true;
  }
};
template <class C>
OptionalConverter<std::decay_t<C>> to_optional(C&& inner) {
  return {std::forward<C>(inner)};
}

// A sequence (not a str) whose items each go through `inner`, in order.
// Refuses a str with "Can't extract `str` to `Vec`" and a non-sequence with
// the 'Sequence' instance text; an item's own error is raised as it is.
bool begin_sequence(PyObject* obj, Ref& iterator);
template <class C>
struct SequenceConverter {
  using value_type = std::vector<converted_t<C>>;
  C inner;
  bool operator()(PyObject* obj, value_type& out) const {
    Ref it;
    if (!begin_sequence(obj, it)) return false;
    out.clear();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      converted_t<C> v{};
      if (!inner(item.get(), v)) return false;
      out.push_back(std::move(v));
    }
    return !PyErr_Occurred();
  }
};
template <class C>
SequenceConverter<std::decay_t<C>> to_sequence(C&& inner) {
  return {std::forward<C>(inner)};
}

// A tuple (or subclass) of exactly two items, converted by `first` and `second`.
// Raises the 'tuple' instance text or "expected tuple of length 2, but got tuple
// of length {}".
bool check_pair(PyObject* obj, PyObject*& a, PyObject*& b);
template <class A, class B>
struct PairConverter {
  using value_type = std::pair<converted_t<A>, converted_t<B>>;
  A first;
  B second;
  bool operator()(PyObject* obj, value_type& out) const {
    PyObject* a = nullptr;
    PyObject* b = nullptr;
    return check_pair(obj, a, b) && first(a, out.first) && second(b, out.second);
  }
};
template <class A, class B>
PairConverter<std::decay_t<A>, std::decay_t<B>> to_pair(A&& first, B&& second) {
  return {std::forward<A>(first), std::forward<B>(second)};
}

}  // namespace orvane::py
