/*
 * Builds and checks the 64-byte store header, and creates it on a new file. encode writes the
 * magic, major, minor, the 16-byte id, the creation time, the reserved word and 16 zero bytes,
 * then the CRC-32 of those 60 bytes at offset 60; decode reads the same offsets back after its
 * checks. load_or_initialize_header chooses between the two by the file's length, and
 * wall_clock_ms supplies the creation time of a new store.
 */
#include "storage/log/header.h"

#include <cstring>

#include "common/hash.h"
#include "storage/base/platform.h"

namespace orvane::storage {

Bytes StoreHeader::encode(const StoreHeader& header) {
  Bytes out;
  out.reserve(kHeaderSize);
  out.append(kHeaderMagic);
  put_u16_le(out, header.format_major);
  put_u16_le(out, header.format_minor);
  out.append(reinterpret_cast<const char*>(header.store_id.data()), header.store_id.size());
  put_u64_le(out, header.created_at_ms);
  put_u64_le(out, header.reserved);
  // Bytes 44 to 59 stay zero; decode never reads them, so only the checksum covers them.
  out.append(16, '\0');
  put_u32_le(out, crc32(out));
  return out;
}

Result<StoreHeader, HeaderError> StoreHeader::decode(BytesView bytes) {
  if (bytes.size() < kHeaderSize) return err(HeaderError{HeaderError::Kind::Truncated});
  if (bytes.substr(0, 8) != kHeaderMagic) return err(HeaderError{HeaderError::Kind::InvalidMagic});
  // The checksum is compared before the version, so a damaged header reports ChecksumMismatch
  // rather than a wrong major version.
  const uint32_t stored = get_u32_le(bytes.data() + 60);
  const uint32_t computed = crc32(bytes.substr(0, 60));
  if (stored != computed) return err(HeaderError{HeaderError::Kind::ChecksumMismatch, stored, computed});
  const uint16_t major = get_u16_le(bytes.data() + 8);
  // Only the major version must match; any minor version is accepted and kept as stored.
  if (major != kFormatMajor) return err(HeaderError{HeaderError::Kind::UnsupportedVersion, major, kFormatMajor});
  StoreHeader h;
  h.format_major = major;
  h.format_minor = get_u16_le(bytes.data() + 10);
  std::memcpy(h.store_id.data(), bytes.data() + 12, h.store_id.size());
  h.created_at_ms = get_u64_le(bytes.data() + 28);
  h.reserved = get_u64_le(bytes.data() + 36);
  return h;
}

EngineResult<uint64_t> wall_clock_ms() {
  const platform::WallTime now = platform::wall_clock();
  if (now.seconds < 0) return err(EngineError::of(EngineError::Kind::ClockBeforeEpoch));
  // Seconds times 1000 is formed in 128 bits, so it cannot wrap; 5 s and 250,000,000 ns give 5250
  // ms.
  const unsigned __int128 ms = static_cast<unsigned __int128>(static_cast<uint64_t>(now.seconds)) * 1000u +
                               static_cast<uint64_t>(now.nanoseconds) / 1000000u;
  // Anything at or past 2^63 ms is refused, so a stored creation time always has its top bit
  // clear.
  if (ms >= (static_cast<unsigned __int128>(1) << 63)) return err(EngineError::of(EngineError::Kind::TimestampOverflow));
  return static_cast<uint64_t>(ms);
}

EngineResult<StoreHeader> load_or_initialize_header(int fd) {
  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  const uint64_t length = info->size;

  // An empty file is a new store: it gets a random id from the platform's entropy source and the
  // current wall-clock time.
  if (length == 0) {
    StoreHeader h;
    auto entropy = platform::fill_entropy(h.store_id.data(), h.store_id.size());
    if (!entropy) {
      EngineError e = EngineError::of(EngineError::Kind::Entropy);
      e.text = platform::error_text(entropy.error());
      e.errno_value = entropy.error();
      return err(std::move(e));
    }
    ORVANE_ASSIGN(h.created_at_ms, wall_clock_ms());
    h.reserved = 0;
    h.format_major = kFormatMajor;
    h.format_minor = 0;
    const Bytes bytes = StoreHeader::encode(h);
    // A new header always gets a full sync, whatever the durability mode, and
    // its failures are plain I/O errors.
    auto written = platform::write_at(fd, bytes.data(), bytes.size(), 0);
    if (!written) {
      // A header written in part would make every later open fail as
      // truncated: cut the file back to empty so that the next open creates
      // the store afresh. The write's own error is the one reported.
      (void)platform::truncate(fd, 0);
      return err(EngineError::from_errno(written.error()));
    }
    auto synced = platform::sync(fd, /*full=*/true);
    if (!synced) return err(EngineError::from_errno(synced.error()));
    return h;
  }

  // A file of 1 to 63 bytes cannot hold a header and is reported as truncated, never recreated.
  if (length < kHeaderSize) return err(EngineError::from_header(HeaderError{HeaderError::Kind::Truncated}));

  char buf[kHeaderSize];
  auto got = platform::read_at(fd, buf, kHeaderSize, 0);
  if (!got) return err(EngineError::from_errno(got.error()));
  // A read that returns fewer than 64 bytes is reported as an I/O error, not retried.
  if (*got < kHeaderSize) return err(EngineError::io("failed to fill whole buffer"));
  auto decoded = StoreHeader::decode(BytesView(buf, kHeaderSize));
  if (!decoded) return err(EngineError::from_header(decoded.error()));
  return decoded.value();
}

}  // namespace orvane::storage
