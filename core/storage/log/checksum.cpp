#include "storage/log/checksum.h"

#include <bit>

#include "common/hash.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_CRC_FOLDING 1
#include <immintrin.h>
#endif

namespace orvane::storage {

namespace {

// Slicing by eight: table[k][b] is the CRC register after byte b followed by
// k zero bytes, so eight input bytes cost eight lookups and no loop-carried
// shifts. Used for short records (a commit record is 29 bytes) and tails,
// where a library call costs more than the work.
struct SliceTables {
  uint32_t t[8][256];
  constexpr SliceTables() : t{} {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
};
constexpr SliceTables kSlices;

// Continues the CRC register `c` (inverted form) over `n` bytes at `p`.
[[gnu::always_inline]] inline uint32_t slice8(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = kSlices.t;
  while (n >= 8) {
    const uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^
        t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

}  // namespace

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

namespace {

// Continues the CRC register `c` (inverted form) over `n` bytes at `p`. Inlined
// into record_crc32, which every append and every replayed record calls.
[[gnu::always_inline]] inline uint32_t update_register(uint32_t c, const unsigned char* p, size_t n) {
#ifdef ORVANE_CRC_FOLDING
  if (n >= 64 && can_fold()) {
    const size_t bulk = n & ~size_t{15};
    c = fold(p, bulk, c);
    p += bulk;
    n -= bulk;
  }
#endif
  if (n > 4096) return ~crc32_update(~c, BytesView(reinterpret_cast<const char*>(p), n));
  return slice8(c, p, n);
}

constexpr uint32_t kReflectedPoly = 0xEDB88320u;
// The polynomial 1, bit-reflected: x^0 is the top bit.
constexpr uint32_t kOne = 0x80000000u;

// The register `r` moved past one zero byte: r times x^8, modulo the polynomial.
constexpr uint32_t shift_byte(uint32_t r) { return (r >> 8) ^ kSlices.t[0][r & 0xFF]; }

// The product of two bit-reflected polynomials modulo the CRC polynomial.
constexpr uint32_t multiply_mod(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 31; i >= 0; --i) {
    product ^= b & (0u - ((a >> i) & 1));
    b = (b >> 1) ^ (kReflectedPoly & (0u - (b & 1)));
  }
  return product;
}

// kBytePowers[i] is x^(8 * 2^i) modulo the polynomial: moving a register past
// 2^i zero bytes multiplies it by that.
struct BytePowers {
  uint32_t p[64];
  constexpr BytePowers() : p{} {
    p[0] = shift_byte(kOne);
    for (int i = 1; i < 64; ++i) p[i] = multiply_mod(p[i - 1], p[i - 1]);
  }
};
constexpr BytePowers kBytePowers;

// The register `r` moved past `n` zero bytes.
uint32_t shift_bytes(uint32_t r, uint64_t n) {
  if (n <= 16) {
    for (; n > 0; --n) r = shift_byte(r);
    return r;
  }
  for (int i = 0; n != 0; ++i, n >>= 1) {
    if ((n & 1) != 0) r = multiply_mod(r, kBytePowers.p[i]);
  }
  return r;
}

}  // namespace

uint32_t record_crc32(BytesView data) {
  return ~update_register(~uint32_t{0}, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

LengthFieldCrc::LengthFieldCrc(BytesView head) {
  Bytes zeroed(head);
  for (size_t i = zeroed.size() - 4; i < zeroed.size(); ++i) zeroed[i] = '\0';
  reg_ = ~record_crc32(zeroed);
}

// The CRC is linear: the checksum with the length field reading n is that with
// the field at zero plus the field's own share, the CRC register after the four
// bytes of n from zero, moved past the n body bytes that follow it.
uint32_t LengthFieldCrc::crc_at(BytesView body, uint64_t n) {
  const uint64_t more = n - length_;
  reg_ = update_register(reg_, reinterpret_cast<const unsigned char*>(body.data()) + length_, static_cast<size_t>(more));
  power_ = shift_bytes(power_, more);
  length_ = n;
  const uint32_t field = shift_byte(shift_byte(shift_byte(shift_byte(static_cast<uint32_t>(n)))));
  return ~(reg_ ^ multiply_mod(field, power_));
}

}  // namespace orvane::storage
