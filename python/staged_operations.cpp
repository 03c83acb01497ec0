// The staged-operation list of a Python Transaction.

#include "staged_operations.h"

#include <utility>

namespace orvane::py {

StagedOperation& StagedOperations::next_slot() {
  const size_t block = size_ >> kBlockBits;
  if (block == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<StagedOperation[]>(kBlock));
  }
  return blocks_[block][size_ & (kBlock - 1)];
}

// The sizes of objects that all lie in memory at once cannot overflow the sum.
void StagedOperations::push_put(StagedBytes key, StagedBytes value) {
  StagedOperation& slot = next_slot();
  const BytesView k = key.view();
  const BytesView v = value.view();
  slot = StagedOperation{key.release(), value.release(), nullptr, k, v};
  ++size_;
  ++core_;
  core_bytes_ += k.size() + v.size();
}

void StagedOperations::push_delete(StagedBytes key) {
  StagedOperation& slot = next_slot();
  const BytesView k = key.view();
  slot = StagedOperation{key.release(), nullptr, nullptr, k, BytesView()};
  ++size_;
  ++core_;
  core_bytes_ += k.size();
}

void StagedOperations::push_other(std::unique_ptr<PendingOperation> op) {
  StagedOperation& slot = next_slot();
  slot = StagedOperation{nullptr, nullptr, op.release(), BytesView(), BytesView()};
  ++size_;
}

void StagedOperations::clear() noexcept {
  // The list is empty before anything is released, so that nothing released
  // can reach it half torn down.
  std::vector<std::unique_ptr<StagedOperation[]>> blocks = std::move(blocks_);
  blocks_.clear();
  const size_t size = std::exchange(size_, 0);
  core_ = 0;
  core_bytes_ = 0;
  for (size_t i = 0; i < size; ++i) {
    const StagedOperation& op = blocks[i >> kBlockBits][i & (kBlock - 1)];
    Py_XDECREF(op.key);
    Py_XDECREF(op.value);
    delete op.other;
  }
}

}  // namespace orvane::py
