#pragma once
// A view longer than a u32 length allows, for the size checks of the tests:
// the code under test refuses such lengths without reading the bytes.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace orvane::testing {

// A view of `size` readable bytes (by default one more than the largest u32)
// that reserves no memory.
class HugeView {
 public:
  explicit HugeView(size_t size = size_t{UINT32_MAX} + 1) : size_(size) {
    data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeView() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  HugeView(const HugeView&) = delete;
  HugeView& operator=(const HugeView&) = delete;
  bool ok() const { return data_ != MAP_FAILED; }
  BytesView view() const { return BytesView(static_cast<const char*>(data_), size_); }

 private:
  void* data_;
  size_t size_;
};

}  // namespace orvane::testing
