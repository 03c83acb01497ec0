#include "storage/copies/generation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/hash.h"
#include "storage/base/platform.h"
#include "storage/copies/compaction.h"
#include "storage/log/header.h"
#include "storage/log/log.h"

namespace orvane::storage {

// ---------------------------------------------------------------------------
// GenerationError

namespace {

// The Log case for a damaged record, showing the record error's text.
GenerationError log_failure(StoreError e) {
  GenerationError g = GenerationError::with_text(GenerationErrorKind::Log, e.message());
  g.log = e;
  return g;
}

}  // namespace

std::string_view error_text(GenerationErrorKind kind) {
  using Kind = GenerationErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::Log:
      return "log error: {}";
    case Kind::Io:
      return "I/O error: {}";
    case Kind::DestinationExists:
      return "generation destination already exists";
    case Kind::DestinationSameAsSource:
      return "generation destination must differ from source store";
    case Kind::HighWaterExhausted:
      return "generation high-water counter exhausted";
    case Kind::VerificationFailed:
      return "generated store failed identity/state verification";
    case Kind::Entropy:
      return "failed to obtain randomness for generation temporary file: {}";
    case Kind::TemporaryUnavailable:
      return "could not reserve a generation temporary file";
  }
  return "generation error";
}

namespace generation {

GenerationResult<std::string> reserve_source_image(const std::string& destination) {
  auto reserved = maintenance::reserve_sibling(destination, ".source-", "generation");
  if (reserved.ok()) return std::move(reserved).value().path;
  return err(maintenance::reserve_failure_error<GenerationError>(reserved.error()));
}

namespace {

// Sequential reads of a file through one fixed buffer, so that a log of any size
// is walked without holding it (or one large record) in memory.
class StreamReader {
 public:
  StreamReader(int fd, uint64_t offset) : fd_(fd), file_offset_(offset), buf_(kBufferSize) {}

  // Copies the next `n` bytes (n <= the buffer size) to `out`. Gives false at the
  // end of the file.
  platform::SysResult<bool> read(char* out, size_t n) {
    while (n > 0) {
      if (begin_ == end_) {
        auto filled = refill();
        if (!filled.ok()) return filled.take_error();
        if (!*filled) return false;
      }
      size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buf_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

  // Whether every byte from the read position to the end of the file is zero.
  platform::SysResult<bool> rest_is_zero() {
    for (;;) {
      for (size_t i = begin_; i < end_; ++i) {
        if (buf_[i] != 0) return false;
      }
      begin_ = end_;
      auto filled = refill();
      if (!filled.ok()) return filled.take_error();
      if (!*filled) return true;
    }
  }

  // Continues `crc` over the next `n` bytes. Gives false at the end of the file.
  platform::SysResult<bool> checksum(uint64_t n, uint32_t& crc) {
    while (n > 0) {
      if (begin_ == end_) {
        auto filled = refill();
        if (!filled.ok()) return filled.take_error();
        if (!*filled) return false;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
      crc = crc32_update(crc, BytesView(buf_.data() + begin_, take));
      begin_ += take;
      n -= take;
    }
    return true;
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  platform::SysResult<bool> refill() {
    auto got = platform::read_at(fd_, buf_.data(), buf_.size(), file_offset_);
    if (!got.ok()) return got.take_error();
    begin_ = 0;
    end_ = static_cast<size_t>(*got);
    file_offset_ += *got;
    return *got > 0;
  }

  int fd_;
  uint64_t file_offset_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Walks the records of an open store file from offset 64 to the end (`size`).
GenerationResult<HighWater> scan_high_water(int fd, uint64_t size) {
  HighWater hw;
  if (size <= kHeaderSize) return hw;
  StreamReader in(fd, kHeaderSize);
  uint64_t remaining = size - kHeaderSize;
  while (remaining >= kRecordHeadSize) {
    char head[kRecordHeadSize];
    auto got = in.read(head, sizeof head);
    if (!got.ok()) return err(maintenance::io_error<GenerationError>(got.error()));
    if (!*got) break;
    if (BytesView(head, kRecordMagic.size()) != kRecordMagic) {
      // Zeros from a record boundary to the end are a torn tail, as at open.
      bool zero = std::all_of(head, head + sizeof head, [](char c) { return c == 0; });
      if (zero) {
        auto rest = in.rest_is_zero();
        if (!rest.ok()) return err(maintenance::io_error<GenerationError>(rest.error()));
        zero = *rest;
      }
      if (zero) break;
      return err(log_failure(StoreError{StoreError::Kind::InvalidMagic}));
    }
    const uint64_t n = get_u32_le(head + 21);
    if (n + kRecordOverhead > remaining) break;  // a torn tail
    const uint8_t kind = static_cast<uint8_t>(head[4]);
    if (kind < 1 || kind > 3) return err(log_failure(StoreError{StoreError::Kind::UnknownKind, kind}));
    uint32_t crc = crc32(BytesView(head, sizeof head));
    // The file ending early means it shrank while being read: the same as a torn tail.
    auto summed = in.checksum(n, crc);
    if (!summed.ok()) return err(maintenance::io_error<GenerationError>(summed.error()));
    if (!*summed) break;
    char stored_crc[4];
    auto tail = in.read(stored_crc, sizeof stored_crc);
    if (!tail.ok()) return err(maintenance::io_error<GenerationError>(tail.error()));
    if (!*tail) break;
    const uint32_t expected = get_u32_le(stored_crc);
    if (expected != crc) {
      return err(log_failure(StoreError{StoreError::Kind::ChecksumMismatch, expected, crc}));
    }
    hw.tx_id = std::max(hw.tx_id, get_u64_le(head + 5));
    hw.sequence = std::max(hw.sequence, get_u64_le(head + 13));
    remaining -= n + kRecordOverhead;
  }
  return hw;
}

}  // namespace

GenerationResult<HighWater> log_high_water(const std::string& path) {
  auto fd = platform::open_file_without_waiting(path, platform::OpenMode::ReadOnly);
  if (!fd.ok()) return err(maintenance::io_error<GenerationError>(fd.error()));
  auto info = platform::stat_fd(*fd);
  if (!info.ok()) {
    platform::close_file(*fd);
    return err(maintenance::io_error<GenerationError>(info.error()));
  }
  auto hw = scan_high_water(*fd, info->size);
  platform::close_file(*fd);
  return hw;
}

}  // namespace generation

namespace {

// Writes the source's header over the target's and appends the final commit
// record, then syncs the file fully. Only the file reserved for the generation
// is written: a path that no longer names it is DestinationExists.
Status<GenerationError> seal_generation(const std::string& target, const maintenance::FileId& reserved,
                                        const StoreHeader& header, BytesView final_record) {
  auto fd = maintenance::open_existing(target);
  if (!fd.ok()) return err(maintenance::io_error<GenerationError>(fd.error()));
  auto id = maintenance::file_id(*fd);
  if (!id.ok() || *id != reserved) {
    platform::close_file(*fd);
    if (!id.ok()) return err(maintenance::io_error<GenerationError>(id.error()));
    return fail(GenerationError::Kind::DestinationExists);
  }
  const Bytes encoded = StoreHeader::encode(header);
  platform::SysStatus status = platform::write_at(*fd, encoded.data(), encoded.size(), 0);
  if (status.ok()) {
    auto info = platform::stat_fd(*fd);
    status = info.ok() ? platform::write_at(*fd, final_record.data(), final_record.size(), info->size)
                       : platform::SysStatus(err(info.error()));
  }
  if (status.ok()) status = platform::sync(*fd, true);
  platform::close_file(*fd);
  if (!status.ok()) return err(maintenance::io_error<GenerationError>(status.error()));
  return {};
}

}  // namespace

GenerationResult<GenerationReport> build_generation(Store& store, const std::string& target,
                                                    const maintenance::FileId& reserved, const std::string& image,
                                                    uint64_t image_bytes) {
  using Kind = GenerationError::Kind;
  ORVANE_ASSIGN(generation::HighWater source_hw, generation::log_high_water(image));

  uint64_t pairs = 0;
  {
    auto opened = Store::open(target);
    if (!opened.ok()) return fail_store(std::move(opened).error());
    std::unique_ptr<Store> copy = std::move(opened).value();
    auto id = maintenance::file_id(copy->fd());
    if (!id.ok()) return err(maintenance::io_error<GenerationError>(id.error()));
    // Another file at the target's path is never written.
    if (*id != reserved) return fail(Kind::DestinationExists);
    auto written = compaction::write_live_pairs(store, *copy);
    if (!written.ok()) return fail_store(std::move(written).error());
    pairs = *written;
  }  // closing the new store releases its lock and its writer entry

  ORVANE_ASSIGN(generation::HighWater dest_hw, generation::log_high_water(target));
  const uint64_t top_tx = std::max(source_hw.tx_id, dest_hw.tx_id);
  const uint64_t top_sequence = std::max(source_hw.sequence, dest_hw.sequence);
  // The final record's id and sequence become the generation's high-water marks, and an open hands out
  // the next ones: a final value at the u64 maximum would leave a file that no open accepts.
  if (top_tx >= UINT64_MAX - 1 || top_sequence >= UINT64_MAX - 1) {
    return fail(Kind::HighWaterExhausted);
  }
  const uint64_t final_tx = top_tx + 1;
  const uint64_t final_sequence = top_sequence + 1;

  auto record = encode_record(RecordKind::Commit, final_tx, final_sequence, BytesView());
  if (!record.ok()) return err(log_failure(record.error()));
  ORVANE_TRY(seal_generation(target, reserved, store.header(), *record));

  auto verified = Store::verify(target);
  if (!verified.ok()) return fail_store(std::move(verified).error());
  if (verified->valid_bytes < verified->file_bytes || verified->keys != pairs ||
      verified->header.store_id != store.header().store_id) {
    return fail(Kind::VerificationFailed);
  }

  GenerationReport report;
  report.store_id = store.header().store_id;
  report.source_bytes = image_bytes;
  report.generation_bytes = verified->file_bytes;
  report.keys = pairs;
  report.high_water_tx_id = final_tx;
  report.high_water_sequence = final_sequence;
  return report;
}

GenerationResult<GenerationReport> compact_generation_to(Store& store, const std::string& destination) {
  if (auto own = store.ensure_opener_process(); !own.ok()) return fail_store(std::move(own).error());
  if (auto applied = store.ensure_applied(); !applied.ok()) return fail_store(std::move(applied).error());
  using Kind = GenerationError::Kind;
  auto flushed = store.flush();
  if (!flushed.ok()) return fail_store(std::move(flushed).error());
  if (maintenance::names_store_path(store.path(), destination)) {
    return fail(Kind::DestinationSameAsSource);
  }
  // An existing destination is refused before any work; one that appears later
  // is refused when the generation is published.
  if (platform::stat_path(destination).ok()) return fail(Kind::DestinationExists);

  ORVANE_ASSIGN(std::string image_path, generation::reserve_source_image(destination));
  maintenance::Temporary image(std::move(image_path));
  auto reserved = maintenance::reserve_sibling(destination, ".generation-", "generation");
  if (!reserved.ok()) return err(maintenance::reserve_failure_error<GenerationError>(reserved.error()));
  maintenance::Temporary target(reserved->path);

  auto copied = store.backup_to(image.path());
  if (!copied.ok()) return fail_store(std::move(copied).error());
  ORVANE_ASSIGN(GenerationReport report, build_generation(store, target.path(), reserved->id, image.path(), *copied));

  auto published = maintenance::publish(target.path(), destination);
  if (!published.ok()) {
    if (published.error() == EEXIST) return fail(Kind::DestinationExists);
    return err(maintenance::io_error<GenerationError>(published.error()));
  }
  return report;
}

}  // namespace orvane::storage
