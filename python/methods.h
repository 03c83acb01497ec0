#pragma once
// Method registration: every binding area adds its Store and Transaction methods
// from its own file, without editing a shared one.
//
// How an area adds methods (for example python/queue.cpp):
//
//   #include "methods.h"
//   namespace orvane::py {
//   namespace {
//
//   // Store method: bound arguments in, new reference (or nullptr + error) out.
//   PyObject* queue_len(PyStore& self, const Args& args) {
//     BytesView queue;
//     if (!args.convert("queue", queue, to_bytes)) return nullptr;      // 1. convert, in order
//     auto r = with_open_store(self, [&](storage::Store& store) {        // 2. lock + state check
//       return queue::length(store, queue);                              //    copy C++ values out
//     });
//     if (!r) return nullptr;                                            // refused: error is set
//     if (!r->ok()) return raise_domain_error(r->error());               // 3. after the unlock:
//     return PyLong_FromUnsignedLongLong(r->value());                    //    raise or build
//   }
//
//   // Transaction staging method: convert, build the operation, stage it.
//   PyObject* tx_push_queue(PyTransaction& self, const Args& args) {
//     Bytes queue, payload;
//     if (!args.convert("queue", queue, to_bytes_copy) ||
//         !args.convert("payload", payload, to_bytes_copy)) return nullptr;
//     return stage_returning_index(self, std::make_unique<PushQueueOperation>(...));
//   }
//
//   const MethodRegistrar store_methods(MethodOwner::Store, "queue", {
//       store_method<"queue_len($self, queue)\n--\n\n", queue_len>(),
//   });
//   const MethodRegistrar transaction_methods(MethodOwner::Transaction, "queue", {
//       transaction_method<"push_queue($self, queue, payload)\n--\n\n", tx_push_queue>(),
//   });
//
//   }  // namespace
//   }  // namespace orvane::py
//
// The docstring is the text signature followed by "\n--\n\n"; the binder reads
// the parameters (names, "*" for keyword-only, "=" for optional) from it, so the
// signature Python shows and the binding rules cannot drift apart. A method
// whose signature is just "($self)" is registered with METH_NOARGS, so Python's
// own check refuses any argument. Static Store
// methods use store_static_method (body `PyObject* f(const Args&)`).
// Transaction methods take the object exclusively unless registered with
// Borrow kind BorrowKind::Shared (the reads). The messaging, job, scheduling
// and workflow areas register their methods with ArgumentCause::Original as
// the last template argument (`store_method<Doc, body, ArgumentCause::Original>`,
// likewise for transaction_method): a TypeError raised while one of their
// arguments is converted becomes the cause of the TypeError that names the
// argument (binder.h). Every body runs inside `guard`: std::bad_alloc becomes
// MemoryError and leaves the slot usable; any other C++ exception becomes the
// internal-fault exception, and poisons the slot when it escapes while the
// body holds the slot's mutex.
//
// Within an area the methods keep the order given; areas are ordered with
// "core" first and then by area name. A name registered twice for one class is
// a programming error reported at import.

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "binder.h"
#include "errors.h"
#include "py.h"
#include "slot.h"
#include "transaction.h"
#include "types.h"

namespace orvane::py {

enum class MethodOwner : uint8_t { Store, Transaction };
enum class BorrowKind : uint8_t { Shared, Exclusive };

// Collects the methods of one area for one class. Construct it as a
// namespace-scope constant in the area's file.
class MethodRegistrar {
 public:
  MethodRegistrar(MethodOwner owner, std::string_view area, std::initializer_list<PyMethodDef> methods);
};

// The method table of a class: every registered method in order, then the
// sentinel. Built once; throws std::logic_error on a duplicate name, and
// std::bad_alloc when it cannot be built, also for good when a registrar of
// the class ran out of memory as the library was loaded.
PyMethodDef* method_table(MethodOwner owner);

// A docstring held as a template argument ("get($self, key)\n--\n\n").
template <size_t N>
struct Doc {
  char text[N];
  constexpr Doc(const char (&s)[N]) {  // NOLINT
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The method name of a docstring: the text before "(".
template <Doc D>
inline constexpr auto kMethodName = [] {
  std::array<char, sizeof(D.text)> out{};
  for (size_t i = 0; i < sizeof(D.text) && D.text[i] != '('; ++i) out[i] = D.text[i];
  return out;
}();

// True when the docstring's signature has no parameter besides "$self". Such
// methods are registered with METH_NOARGS, so that Python's own check refuses
// any argument before the method runs.
template <Doc D>
inline constexpr bool kTakesNoArguments = [] {
  constexpr std::string_view text(D.text, sizeof(D.text) - 1);
  const size_t open = text.find('(');
  return open != std::string_view::npos && text.substr(open, 8) == "($self)\n";
}();

using StoreBody = PyObject* (*)(PyStore& self, const Args& args);
using StaticBody = PyObject* (*)(const Args& args);
using TransactionBody = PyObject* (*)(PyTransaction& self, const Args& args);

// Receiver checks: TypeError "'{}' object is not an instance of '{}'". An
// instance of exactly the class passes without a call.
PyStore* as_store_checked(PyObject* self) noexcept;
PyTransaction* as_transaction_checked(PyObject* self) noexcept;
inline PyStore* as_store(PyObject* self) noexcept {
  if (self != nullptr && Py_IS_TYPE(self, store_type())) return reinterpret_cast<PyStore*>(self);
  return as_store_checked(self);
}
inline PyTransaction* as_transaction(PyObject* self) noexcept {
  if (self != nullptr && Py_IS_TYPE(self, transaction_type())) return reinterpret_cast<PyTransaction*>(self);
  return as_transaction_checked(self);
}

template <Doc D, StoreBody Body, ArgumentCause A>
PyObject* store_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    static const Signature sig("Store", D.text, A);
    Args bound;
    if (!bound.bind(sig, args, nargs, kwnames)) return nullptr;
    PyStore* store = as_store(self);
    if (store == nullptr) return nullptr;
    Borrow borrow = Borrow::shared(store->borrow);
    if (!borrow) return nullptr;
    return Body(*store, bound);
  });
}

template <Doc D, StaticBody Body>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    static const Signature sig("Store", D.text);
    Args bound;
    if (!bound.bind(sig, args, nargs, kwnames)) return nullptr;
    return Body(bound);
  });
}

template <Doc D, TransactionBody Body, BorrowKind K, ArgumentCause A>
PyObject* transaction_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    static const Signature sig("Transaction", D.text, A);
    Args bound;
    if (!bound.bind(sig, args, nargs, kwnames)) return nullptr;
    PyTransaction* tx = as_transaction(self);
    if (tx == nullptr) return nullptr;
    Borrow borrow = K == BorrowKind::Shared ? Borrow::shared(tx->borrow) : Borrow::exclusive(tx->borrow);
    if (!borrow) return nullptr;
    return Body(*tx, bound);
  });
}

template <StoreBody Body>
PyObject* store_noargs_entry(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    PyStore* store = as_store(self);
    if (store == nullptr) return nullptr;
    Borrow borrow = Borrow::shared(store->borrow);
    if (!borrow) return nullptr;
    return Body(*store, Args{});
  });
}

template <TransactionBody Body, BorrowKind K>
PyObject* transaction_noargs_entry(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    PyTransaction* tx = as_transaction(self);
    if (tx == nullptr) return nullptr;
    Borrow borrow = K == BorrowKind::Shared ? Borrow::shared(tx->borrow) : Borrow::exclusive(tx->borrow);
    if (!borrow) return nullptr;
    return Body(*tx, Args{});
  });
}

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;

inline PyCFunction as_cfunction(FastEntry f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <Doc D, StoreBody Body, ArgumentCause A = ArgumentCause::Inherited>
PyMethodDef store_method() {
  if constexpr (kTakesNoArguments<D>) {
    return {kMethodName<D>.data(), &store_noargs_entry<Body>, METH_NOARGS, D.text};
  } else {
    return {kMethodName<D>.data(), as_cfunction(&store_entry<D, Body, A>), METH_FASTCALL | METH_KEYWORDS, D.text};
  }
}

template <Doc D, StaticBody Body>
PyMethodDef store_static_method() {
  return {kMethodName<D>.data(), as_cfunction(&static_entry<D, Body>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
          D.text};
}

template <Doc D, TransactionBody Body, BorrowKind K = BorrowKind::Exclusive,
          ArgumentCause A = ArgumentCause::Inherited>
PyMethodDef transaction_method() {
  if constexpr (kTakesNoArguments<D>) {
    return {kMethodName<D>.data(), &transaction_noargs_entry<Body, K>, METH_NOARGS, D.text};
  } else {
    return {kMethodName<D>.data(), as_cfunction(&transaction_entry<D, Body, K, A>), METH_FASTCALL | METH_KEYWORDS,
            D.text};
  }
}

// An exclusive Transaction method whose argument errors take the cause `A`.
template <Doc D, TransactionBody Body, ArgumentCause A>
PyMethodDef transaction_method() {
  return transaction_method<D, Body, BorrowKind::Exclusive, A>();
}

// Lets a body use `with_open_store(self, ...)` directly.
template <class F>
auto with_open_store(PyStore& self, F&& f) {
  return with_open_store(*self.slot, std::forward<F>(f));
}

}  // namespace orvane::py
