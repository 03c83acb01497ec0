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

}  // namespace orvane::storage
