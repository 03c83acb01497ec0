#pragma once
// The thin C++ layer over the CPython stable ABI used by every binding file:
// owned references, the internal-fault exception and the noexcept entry guards
// that keep C++ exceptions from unwinding through interpreter frames.
//
// Conventions of the binding:
// - A function returning `PyObject*` returns a new reference, or nullptr with a
//   Python error set.
// - A function returning `bool` returns false with a Python error set.
// - C++ exceptions are only ever memory exhaustion (std::bad_alloc) or an
//   internal fault (a broken invariant); every entry point from the
//   interpreter runs its body inside `guard`, which raises the first as
//   MemoryError and the second as the internal-fault exception.

#include <Python.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::py {

// An owned (strong) reference to a Python object, released on destruction.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}  // NOLINT
  ~Ref() { Py_XDECREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // Takes over a new reference (which may be nullptr after a failed call).
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The class of internal faults: derives directly from BaseException, so that an
// `except Exception` in user code does not swallow a broken invariant. It is not
// an attribute of the module. Created once per process; borrowed reference, or
// nullptr with a Python error set.
PyObject* internal_fault_class() noexcept;

// Raises the internal-fault exception with `message`, replacing any pending
// Python error. Always returns nullptr.
PyObject* raise_internal_fault(std::string_view message) noexcept;

// Raises `cls` with `message` as its only argument. Always returns nullptr.
PyObject* raise_message(PyObject* cls, std::string_view message) noexcept;

// Runs `body` (returning PyObject*) and turns any escaping C++ exception into
// a Python one: std::bad_alloc into MemoryError (an ordinary failure of the
// call, which leaves the store usable; see with_open_store), anything else
// into the internal-fault exception. Every method entry point is wrapped in it.
template <class F>
PyObject* guard(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault("unknown internal error");
  }
}

// As `guard`, for entry points that report failure as -1 (module slots).
template <class F>
int guard_int(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal error");
  }
  return -1;
}

// Makes a `str` from UTF-8 bytes, replacing invalid sequences, so that an
// exception built from it has exactly one argument even for odd input.
inline Ref text_object(std::string_view text) noexcept {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A new `bytes` object holding a copy of `data`.
inline Ref bytes_object(std::string_view data) noexcept {
  return Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// New Python ints of unsigned and signed 64-bit values.
inline Ref u64_object(uint64_t v) noexcept { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
inline Ref i64_object(int64_t v) noexcept { return Ref::steal(PyLong_FromLongLong(v)); }

// Sets dict[key] = value. False, with the error set, when `value` is null (its
// own building failed) or the dict refuses it.
inline bool set_item(PyObject* dict, const char* key, const Ref& value) noexcept {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The tuple (first, second), taking both references; null when either is null
// (its error is pending) or the tuple cannot be made.
inline Ref pair_tuple(Ref first, Ref second) noexcept {
  if (!first || !second) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(2));
  if (!tuple) return nullptr;
  PyTuple_SetItem(tuple.get(), 0, first.release());
  PyTuple_SetItem(tuple.get(), 1, second.release());
  return tuple;
}

// The (tx_id, nonce) tuple that names a record keyed by its writing
// transaction and a random nonce.
inline PyObject* tx_nonce_tuple(uint64_t tx_id, std::string_view nonce) noexcept {
  return pair_tuple(u64_object(tx_id), bytes_object(nonce)).release();
}

// A new list of `make(item)` (a new reference, as PyObject* or Ref) for each
// of `items`, in order; null, with the error set, when one could not be made.
template <class T, class F>
PyObject* py_list(const std::vector<T>& items, F&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = nullptr;
    if constexpr (std::is_same_v<std::decay_t<decltype(make(items[i]))>, Ref>) {
      item = make(items[i]).release();
    } else {
      item = make(items[i]);
    }
    if (item == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) != 0) return nullptr;
  }
  return list.release();
}

// Joins text pieces (messages are built this way rather than with operator+,
// which some optimising compilers misreport).
inline std::string cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// A byte string kept by a staged operation until its commit, as an exact
// `bytes` object: a new reference to the caller's object when it is exactly
// bytes (immutable, so its buffer stays put while referenced), else a new
// `bytes` copy of a subclass's content (so that no user code can run when it
// is released). Made and released with the interpreter lock held and no slot
// mutex held; `view` may be read anywhere while it lives.
class StagedBytes {
 public:
  StagedBytes() noexcept = default;
  // Takes over a new reference to an exact `bytes` object.
  StagedBytes(Ref object, std::string_view view) noexcept : object_(std::move(object)), view_(view) {}
  StagedBytes(StagedBytes&&) noexcept = default;
  StagedBytes& operator=(StagedBytes&&) noexcept = default;

  std::string_view view() const noexcept { return view_; }
  // Hands the reference to the `bytes` object over to the caller.
  PyObject* release() noexcept {
    view_ = {};
    return object_.release();
  }

 private:
  Ref object_;
  std::string_view view_;
};

// A copy of one value taken out of the store under its slot's mutex, to become
// a `bytes` object after the unlock. Values up to kInline bytes are copied to
// the object itself (which lives on the caller's stack), longer ones to the heap.
class ValueCopy {
 public:
  static constexpr size_t kInline = 512;
  ValueCopy() noexcept {}
  ValueCopy(const ValueCopy&) = delete;
  ValueCopy& operator=(const ValueCopy&) = delete;

  void assign(std::string_view value) {
    if (value.size() <= kInline) {
      if (!value.empty()) std::memcpy(inline_, value.data(), value.size());
      view_ = std::string_view(inline_, value.size());
    } else {
      heap_.assign(value);
      view_ = heap_;
    }
  }
  // A new `bytes` object holding the copy.
  PyObject* object() const noexcept {
    return PyBytes_FromStringAndSize(view_.data(), static_cast<Py_ssize_t>(view_.size()));
  }

 private:
  std::string_view view_;
  std::string heap_;
  char inline_[kInline];
};

// Key-value pairs copied out of the store (under its slot's mutex, or from a
// transaction's view) into one buffer, to become a list of (bytes, bytes)
// tuples afterwards.
class PairCopies {
 public:
  void add(std::string_view key, std::string_view value) {
    lengths_.emplace_back(key.size(), value.size());
    bytes_.append(key);
    bytes_.append(value);
  }
  // A new list of (bytes, bytes) tuples, one per pair, in the order added.
  PyObject* list() const noexcept;

 private:
  std::string bytes_;
  std::vector<std::pair<size_t, size_t>> lengths_;
};

// A new reference to None / True / False.
inline PyObject* none() noexcept { Py_INCREF(Py_None); return Py_None; }
inline PyObject* boolean(bool v) noexcept { return PyBool_FromLong(v ? 1 : 0); }

// An optional integer or byte string: None when absent.
template <class T>
Ref optional_int(const std::optional<T>& v) noexcept {
  if (!v) return Ref::steal(none());
  if constexpr (std::is_signed_v<T>) return i64_object(*v);
  return u64_object(*v);
}
inline Ref optional_bytes(const std::optional<std::string>& v) noexcept {
  return v ? bytes_object(*v) : Ref::steal(none());
}

}  // namespace orvane::py
