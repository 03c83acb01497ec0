// Test-only control of the failing allocator, exported from the fault-injection build of the Python
// module so that Python tests can make the module's C++ allocations fail through ctypes. The module's
// own operator new is the failing one (see failing_allocator.h); the interpreter's memory is untouched.
// Never part of an installed module.

#include <cstdint>

#include "failing_allocator.h"

namespace allocations = orvane::testing::allocations;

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
