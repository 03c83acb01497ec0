#pragma once
// The checksum of log records: CRC-32 (ISO-HDLC, the value zlib's crc32
// gives), computed with carry-less multiplication where the processor has it.
// Every record is checksummed once when written and once when replayed, so
// this is on the hot path of both.

#include <cstdint>

#include "common/bytes.h"

namespace orvane::storage {

// The CRC-32 of `data`; equal to orvane::crc32(data) for every input.
uint32_t record_crc32(BytesView data);

// The checksum a record would carry for a given length, when its length field
// cannot be trusted. The record is a head whose last four bytes hold a u32
// little-endian length n, then n body bytes, then the CRC-32 of head and body.
// Asked for lengths in increasing order, it carries the body's checksum on from
// the last length and moves the length field's share to the new end, so asking
// for many lengths costs one pass over the body plus a few multiplications
// (modulo the CRC polynomial) per length.
class LengthFieldCrc {
 public:
  // `head` holds at least the four length bytes; their value is ignored.
  explicit LengthFieldCrc(BytesView head);

  // The CRC-32 of the head with its length field reading `n`, followed by
  // body[0, n). `n` is at most body.size() and not below the previous call's;
  // every call passes the same body.
  uint32_t crc_at(BytesView body, uint64_t n);

 private:
  // CRC register (before the final inversion) over the head, its length field
  // zero, and body[0, length_).
  uint32_t reg_;
  // x^(8 * length_) modulo the polynomial, bit-reflected.
  uint32_t power_ = 0x80000000u;
  uint64_t length_ = 0;
};

}  // namespace orvane::storage
