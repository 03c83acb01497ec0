#pragma once
// The fixed 64-byte store file header.

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"

namespace orvane::storage {

inline constexpr size_t kHeaderSize = 64;
inline constexpr std::string_view kHeaderMagic{"OSTORE01", 8};
inline constexpr uint16_t kFormatMajor = 1;

struct StoreHeader {
  std::array<unsigned char, 16> store_id{};
  uint64_t created_at_ms = 0;
  uint64_t reserved = 0;
  uint16_t format_major = kFormatMajor;
  uint16_t format_minor = 0;

  // The 64 bytes of the on-disk layout, CRC-32 of bytes 0..59 at offset 60.
  static Bytes encode(const StoreHeader& header);
  // Checks magic, then checksum, then major version; looks at the first 64 bytes only.
  static Result<StoreHeader, HeaderError> decode(BytesView bytes);

  BytesView id_view() const { return BytesView(reinterpret_cast<const char*>(store_id.data()), store_id.size()); }
  bool operator==(const StoreHeader&) const = default;
};

// Creates the header of an empty file (fully synced) or reads and checks the
// header of an existing one.
EngineResult<StoreHeader> load_or_initialize_header(int fd);

// Milliseconds since the Unix epoch from the wall clock; ClockBeforeEpoch or
// TimestampOverflow when the value does not fit the header's creation time.
EngineResult<uint64_t> wall_clock_ms();

}  // namespace orvane::storage
