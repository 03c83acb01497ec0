/*
 * Computes CRC-32 with zlib and SHA-256 with OpenSSL over byte views; crc32 is crc32_update
 * started from 0, so feeding the data in chunks through crc32_update gives the same value as one
 * call.
 */
#include "common/hash.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>

namespace orvane {

uint32_t crc32_update(uint32_t crc, BytesView data) {
  // zlib takes a uInt length: feed very large inputs in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  uLong c = crc;
  while (left > 0) {
    // Each piece is at most 2^30 bytes; an empty view skips the loop and returns `crc` unchanged.
    uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(BytesView data) { return crc32_update(0, data); }

Sha256Digest sha256(BytesView data) {
  Sha256Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace orvane
