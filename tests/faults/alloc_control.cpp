// Test-only control of the failing allocator, exported from the fault-injection build of the Python
// module so that Python tests can make the module's C++ allocations fail through ctypes, or through the
// environment from the moment the module is loaded. The module's own operator new is the failing one
// (see failing_allocator.h); the interpreter's memory is untouched. Never part of an installed module.

#include <cstdint>
#include <cstdlib>

#include "failing_allocator.h"

namespace allocations = orvane::testing::allocations;

namespace {

// Arms the allocator as the library is loaded, before the module's own static
// objects are made, when ORVANE_ALLOC_FAIL_AT_LOAD holds an allocation number:
// that allocation from the load on fails (and, when ORVANE_ALLOC_FAIL_STICKY
// is set, every one after it), so that tests reach the allocations of loading
// and importing the module.
__attribute__((constructor(101))) void arm_at_load() {
  const char* nth = std::getenv("ORVANE_ALLOC_FAIL_AT_LOAD");
  if (nth == nullptr) return;
  const uint64_t n = std::strtoull(nth, nullptr, 10);
  if (std::getenv("ORVANE_ALLOC_FAIL_STICKY") != nullptr) {
    allocations::arm_from(n);
  } else {
    allocations::arm(n);
  }
}

}  // namespace

extern "C" {

// Makes the `nth` allocation from now fail and, when `sticky` is set, every one after it too.
__attribute__((visibility("default"))) void orvane_alloc_fail(uint64_t nth, int sticky) {
  if (sticky != 0) {
    allocations::arm_from(nth);
  } else {
    allocations::arm(nth);
  }
}

// Whether the armed `nth` allocation was reached; disarms.
__attribute__((visibility("default"))) int orvane_alloc_failed(uint64_t nth) { return allocations::failed(nth) ? 1 : 0; }

}  // extern "C"
