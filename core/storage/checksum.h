#pragma once
// The checksum of log records: CRC-32 (ISO-HDLC, the value zlib's crc32
// gives), computed with carry-less multiplication where the processor has it.
// Every record is checksummed once when written and once when replayed, so
// this is on the hot path of both.

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace orvane::storage {

// The CRC-32 of `data`; equal to orvane::crc32(data) for every input.
uint32_t record_crc32(BytesView data);

// The checksums a record would carry for each length its length field could
// hold, when that field cannot be trusted. The record is a head whose last four
// bytes are a u32 little-endian length n, then n body bytes, then the CRC-32 of
// head and body. Lengths are tried in increasing order; each one costs a
// constant amount of work (the CRC is linear, so the length field's share is
// kept apart and moved along with the body), so trying every length up to the
// end of the bytes is linear in them.
class LengthFieldCrc {
 public:
  // `head` holds at least the four length bytes; their value is ignored.
  explicit LengthFieldCrc(BytesView head);

  // The smallest length n, above the one this returned last (from 0 on the
  // first call), for which the CRC-32 of the head with its length field set to
  // n followed by body[0, n) equals the u32 little-endian at body[n, n + 4);
  // nothing when no n with n + 4 <= body.size() does. Every call must pass the
  // same body.
  std::optional<uint64_t> next_match(BytesView body);

 private:
  // Trailing-one counts below this take their length-field step from a
  // register; rarer ones multiply it out.
  static constexpr int kSteps = 4;

  void push(unsigned char byte);

  // CRC register (before the final inversion) over the head and the first
  // `length_` body bytes, with the length field reading `length_`.
  uint32_t reg_;
  // x^(8 * length_) modulo the CRC polynomial, bit-reflected.
  uint32_t power_ = 0x80000000u;
  // steps_[k]: the share of a length field holding 2^(k+1) - 1, moved past
  // `length_` bytes; adding it turns a field of n into n + 1 when n ends in
  // exactly k one bits.
  uint32_t steps_[kSteps];
  uint64_t length_ = 0;
  bool returned_ = false;  // the last call returned length_
};

}  // namespace orvane::storage
