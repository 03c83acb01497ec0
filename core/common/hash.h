#pragma once
// Checksums and digests: CRC-32 (ISO-HDLC, as zlib computes it) for the store
// file, SHA-256 for object identifiers and change-record digests.

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace orvane {

using Sha256Digest = std::array<unsigned char, 32>;

uint32_t crc32(BytesView data);
// Continues a CRC-32 over further bytes.
uint32_t crc32_update(uint32_t crc, BytesView data);

Sha256Digest sha256(BytesView data);

inline BytesView digest_view(const Sha256Digest& d) {
  return BytesView(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace orvane
