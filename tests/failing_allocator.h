#pragma once
// A global operator new that can be told to fail its nth allocation from now,
// for tests of what runs out of memory. It replaces the program's allocation
// functions, so exactly one source file of a test program includes it.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvane::testing::allocations {

// Allocations left before the one that fails; 0 when disarmed.
inline uint64_t g_left = 0;
inline uint64_t g_seen = 0;
// Whether every allocation after the one that fails fails too.
inline bool g_sticky = false;

// Makes the `nth` allocation from now fail (0 disarms).
inline void arm(uint64_t nth) {
  g_seen = 0;
  g_left = nth;
  g_sticky = false;
}
// Makes the `nth` allocation from now and every one after it fail, as when
// memory has run out for good.
inline void arm_from(uint64_t nth) {
  arm(nth);
  g_sticky = nth != 0;
}
// Whether the armed `nth` allocation was reached; disarms.
inline bool failed(uint64_t nth) {
  const bool hit = g_seen >= nth && nth != 0;
  g_left = 0;
  g_sticky = false;
  return hit;
}
// Allocations counted since the last arm.
inline uint64_t seen() { return g_seen; }

inline void* allocate(std::size_t n) {
  if (g_left != 0) {
    ++g_seen;
    if (--g_left == 0) {
      if (g_sticky) g_left = 1;
      throw std::bad_alloc();
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace orvane::testing::allocations

// None of these is inlined, so that the compiler does not take the free() for a
// mismatch with the malloc() it would see through.
[[gnu::noinline]] void* operator new(std::size_t n) { return orvane::testing::allocations::allocate(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return orvane::testing::allocations::allocate(n); }
// The nothrow forms (std::stable_sort's buffer) answer a failure with null.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return orvane::testing::allocations::allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
