#include "storage/checksum.h"

#include "common/hash.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_CRC_FOLDING 1
#include <immintrin.h>
#endif

namespace orvane::storage {

#ifdef ORVANE_CRC_FOLDING
namespace {

// Folds `len` bytes (a multiple of 16, at least 64) into the CRC register
// `crc` (the inverted running CRC) with carry-less multiplication: four lanes
// of 16 bytes are folded forward 64 bytes at a time, then into one lane, which
// a Barrett reduction brings down to 32 bits. The constants are powers of x
// modulo the reflected polynomial 0x1DB710641.
#define ORVANE_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

ORVANE_FOLD_TARGET inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Moves the 128 bits of `x` forward by the distance `k` encodes and adds `data`.
ORVANE_FOLD_TARGET inline __m128i fold16(__m128i x, __m128i k, __m128i data) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), data);
}

ORVANE_FOLD_TARGET uint32_t fold(const unsigned char* buf, size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16);
  __m128i x3 = load(buf + 32);
  __m128i x4 = load(buf + 48);
  buf += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  while (len >= 64) {
    x1 = fold16(x1, k, load(buf));
    x2 = fold16(x2, k, load(buf + 16));
    x3 = fold16(x3, k, load(buf + 32));
    x4 = fold16(x4, k, load(buf + 48));
    buf += 64;
    len -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, k, x2);
  x1 = fold16(x1, k, x3);
  x1 = fold16(x1, k, x4);
  while (len >= 16) {
    x1 = fold16(x1, k, load(buf));
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k, 0x00), _mm_srli_si128(x, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool can_fold() {
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return ok;
}

}  // namespace
#endif

uint32_t record_crc32(BytesView data) {
#ifdef ORVANE_CRC_FOLDING
  if (data.size() >= 64 && can_fold()) {
    const size_t bulk = data.size() & ~size_t{15};
    const uint32_t crc = ~fold(reinterpret_cast<const unsigned char*>(data.data()), bulk, ~uint32_t{0});
    return bulk == data.size() ? crc : crc32_update(crc, data.substr(bulk));
  }
#endif
  return crc32(data);
}

}  // namespace orvane::storage
