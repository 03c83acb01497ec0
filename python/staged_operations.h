#pragma once
// The list of operations a Python Transaction stages, in staging order.
//
// A bulk load stages one put after another, so the core kinds cost no object
// of their own: a put is two references to exact `bytes` objects (a delete
// one), held in place in fixed blocks that never move or get copied as the list
// grows. Every other kind is an owned PendingOperation at its position. The
// bytes are not copied at staging: the commit copies them straight into the
// engine transaction, through the views taken at staging, so that it never
// reads the objects again.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "pending_operation.h"
#include "py.h"

namespace orvane::py {

// One staged operation. Exactly one of these holds: `other` is set (any kind
// but put and delete; `key` and `value` are null), `value` is set (a put of
// `key`), or only `key` is set (a delete).
struct StagedOperation {
  PyObject* key;            // exact `bytes`, owned reference
  PyObject* value;          // exact `bytes`, owned reference
  PendingOperation* other;  // owned
  BytesView key_bytes;      // the content of `key`, which the reference keeps in place
  BytesView value_bytes;    // the content of `value`; empty for a delete

  bool is_core() const { return other == nullptr; }
  bool is_put() const { return value != nullptr; }
  OperationKind kind() const {
    if (other != nullptr) return other->kind();
    return value != nullptr ? OperationKind::Put : OperationKind::Delete;
  }
  // The key and value bytes of a put or delete (an empty value for a delete).
  BytesView key_view() const { return key_bytes; }
  BytesView value_view() const { return value_bytes; }
};

class StagedOperations {
 public:
  StagedOperations() = default;
  ~StagedOperations() { clear(); }
  StagedOperations(const StagedOperations&) = delete;
  StagedOperations& operator=(const StagedOperations&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The operation at staging index `i`; its address stays fixed until clear.
  const StagedOperation& operator[](size_t i) const { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
  // The puts and deletes among them, and their key and value bytes in all.
  size_t core_count() const { return core_; }
  size_t core_bytes() const { return core_bytes_; }

  // Append one operation and take over what it holds. Either they succeed, or
  // they throw std::bad_alloc with the list unchanged and the arguments still
  // the caller's.
  void push_put(StagedBytes key, StagedBytes value);
  void push_delete(StagedBytes key);
  void push_other(std::unique_ptr<PendingOperation> op);

  // Releases every operation and the blocks. Needs the interpreter lock and no
  // slot mutex held; releasing the references runs no Python code.
  void clear() noexcept;

 private:
  static constexpr size_t kBlockBits = 10;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;

  // The slot of the next operation, in a new block when the last is full.
  StagedOperation& next_slot();

  std::vector<std::unique_ptr<StagedOperation[]>> blocks_;
  size_t size_ = 0;
  size_t core_ = 0;
  size_t core_bytes_ = 0;
};

}  // namespace orvane::py
