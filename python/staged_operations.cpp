// The staged-operation list of a Python Transaction.

#include "staged_operations.h"

namespace orvane::py {

StagedOperation& StagedOperations::next_slot() {
  const size_t block = size_ >> kBlockBits;
  if (block == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<StagedOperation[]>(kBlock));
  }
  return blocks_[block][size_ & (kBlock - 1)];
}

void StagedOperations::push_put(StagedBytes key, StagedBytes value) {
  StagedOperation& slot = next_slot();
  slot = StagedOperation{key.release(), value.release(), nullptr};
  ++size_;
  ++core_;
}

void StagedOperations::push_delete(StagedBytes key) {
  StagedOperation& slot = next_slot();
  slot = StagedOperation{key.release(), nullptr, nullptr};
  ++size_;
  ++core_;
}

void StagedOperations::push_other(std::unique_ptr<PendingOperation> op) {
  StagedOperation& slot = next_slot();
  slot = StagedOperation{nullptr, nullptr, op.release()};
  ++size_;
}

void StagedOperations::clear() noexcept {
  for (size_t i = 0; i < size_; ++i) {
    const StagedOperation& op = (*this)[i];
    Py_XDECREF(op.key);
    Py_XDECREF(op.value);
    delete op.other;
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  size_ = 0;
  core_ = 0;
}

}  // namespace orvane::py
