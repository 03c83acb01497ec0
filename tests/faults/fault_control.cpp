// Test-only control of the platform fault seam, exported from the fault-injection build of the Python
// module so that Python tests can arm it through ctypes. Never part of an installed module.

#include <cstdint>

#include "storage/base/platform.h"

namespace fault = orvane::storage::platform::fault;

extern "C" {

// Makes the `nth` call of operation `op` (0 open, 1 read, 2 write, 3 sync, 4 truncate) fail with `err`;
// a write with `short_bytes` >= 0 first writes that many bytes.
__attribute__((visibility("default"))) void orvane_fault_arm(int op, uint64_t nth, int err, int64_t short_bytes) {
  fault::arm(static_cast<fault::Op>(op), nth, err, short_bytes);
}

// Clears every pending fault and the call counters.
__attribute__((visibility("default"))) void orvane_fault_disarm() { fault::disarm(); }

// Calls of operation `op` since the last disarm.
__attribute__((visibility("default"))) uint64_t orvane_fault_calls(int op) {
  return fault::calls(static_cast<fault::Op>(op));
}

}  // extern "C"
