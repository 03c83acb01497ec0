#pragma once
// The instance layouts of the three classes, their type objects and the borrow
// flags that refuse overlapping calls on one object.

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "pending_operation.h"
#include "slot.h"
#include "staged_operations.h"

namespace orvane::py {

// Counts the calls in progress on one object: >0 shared borrows, -1 an
// exclusive one. Overlap is only possible when Python code run by a call (an
// argument conversion, a finalizer) calls back into the same object.
struct BorrowFlag {
  int64_t state = 0;
};

// One borrow of an object for the duration of a call; test it before use.
class Borrow {
 public:
  // A shared borrow; refused with RuntimeError "Already mutably borrowed".
  static Borrow shared(BorrowFlag& flag) noexcept {
    if (flag.state < 0) return refuse(false);
    ++flag.state;
    return Borrow(&flag, false);
  }
  // An exclusive borrow; refused with RuntimeError "Already borrowed".
  static Borrow exclusive(BorrowFlag& flag) noexcept {
    if (flag.state != 0) return refuse(true);
    flag.state = -1;
    return Borrow(&flag, true);
  }
  ~Borrow() {
    if (flag_ == nullptr) return;
    if (exclusive_) flag_->state = 0;
    else --flag_->state;
  }
  Borrow(Borrow&& other) noexcept : flag_(other.flag_), exclusive_(other.exclusive_) { other.flag_ = nullptr; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  Borrow(BorrowFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
  // Raises the refusal of a shared or exclusive borrow; gives an empty borrow.
  static Borrow refuse(bool exclusive) noexcept;
  BorrowFlag* flag_;
  bool exclusive_;
};

// Python `Store`: a shared handle on its slot.
struct PyStore {
  PyObject_HEAD
  SlotHandle slot;
  BorrowFlag borrow;
};

// The staged puts and deletes of a transaction by key, each key mapped to its
// newest one, for the transaction's own reads. Staging does not maintain it:
// a read first indexes the operations staged since the previous read.
struct StagedKeys {
  std::map<BytesView, const StagedOperation*> newest;  // keys view the operations' bytes
  size_t indexed = 0;                                   // operations already indexed

  void clear() noexcept {
    newest.clear();
    indexed = 0;
  }
};

// Python `Transaction` (see transaction.h for its operations).
struct PyTransaction {
  PyObject_HEAD
  std::unique_ptr<storage::Store> store;  // none once committed or rolled back
  StagedOperations operations;  // released once finished
  SlotHandle slot;
  bool finished = false;
  BorrowFlag borrow;
  StagedKeys staged_keys;
};

// Python `VerificationReport`: immutable once built.
struct PyVerificationReport {
  PyObject_HEAD
  uint64_t file_bytes;
  uint64_t valid_bytes;
  uint64_t records;
  uint64_t committed_transactions;
  uint64_t pending_transactions;
  uint64_t keys;
  unsigned char store_id[16];
  bool has_torn_tail;
};

// The type objects, created once per process at first use (borrowed
// references; nullptr with a Python error set on failure).
PyTypeObject* store_type() noexcept;
PyTypeObject* transaction_type() noexcept;
PyTypeObject* verification_report_type() noexcept;

// Allocates an instance of `type` and constructs its C++ members; nullptr with
// a Python error set on failure. Only the module itself makes instances.
PyStore* new_store_object(SlotHandle slot) noexcept;
PyTransaction* new_transaction_object(std::unique_ptr<storage::Store> store, SlotHandle slot) noexcept;
PyVerificationReport* new_verification_report(const storage::VerifyReport& report) noexcept;

}  // namespace orvane::py
