// Recovery of arbitrary log bytes behind a valid header, through every reader of a store file: recover()
// on a descriptor (through its default read buffer and through a small one whose size the input's last
// byte picks, so that records, transactions and tails straddle its refills), Store::verify on the path
// and Store::open with and without torn-tail repair. The readers agree; a refused log is left untouched; a repaired file holds exactly the valid prefix; a
// write made after opening without repair stays reachable at the next open; and where the log ends, the
// choice between a torn tail and damage is the one a slow walk that checksums every candidate length
// from scratch makes.
//
// The same input also describes a well-formed log, whose records arbitrary bytes would hardly ever
// make: transactions of puts with their change records, prunes of change records and transaction ids
// that step by one or jump by 2^32 and more, so that the change log meets such jumps after every record
// before them was removed. The store opened on it, and a commit with change capture after it, list what
// a plain replay of those transactions holds.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "storage/engine/cdc.h"
#include "storage/engine/engine.h"
#include "storage/log/header.h"
#include "storage/log/log.h"
#include "storage/log/recovery.h"
#include "storage/memory/committed_cursor.h"

using namespace orvane;
using namespace orvane::storage;

namespace {

const std::string& scratch_file() {
  static const std::string path = make_scratch_store("/tmp/orvane-fuzz-recovery-XXXXXX");
  return path;
}

const Bytes& valid_header() {
  static const Bytes header = [] {
    StoreHeader h;
    for (size_t i = 0; i < h.store_id.size(); ++i) h.store_id[i] = static_cast<unsigned char>(i);
    h.created_at_ms = 1700000000000;
    return StoreHeader::encode(h);
  }();
  return header;
}

void write_whole(const std::string& path, BytesView data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  ::close(fd);
}

Bytes read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  Bytes out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Every pair of a map and change log, merged in key order.
std::vector<std::pair<Bytes, Bytes>> pairs_of(const KvMap& map, const ChangeLog& changes) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (ForwardCursor c(map, changes, BytesView(), true); c.valid(); c.step()) out.emplace_back(c.key(), c.value());
  return out;
}

bool replay_takes(BytesView rest, uint64_t sequence) {
  if (rest.size() < kRecordOverhead || rest.substr(0, 4) != kRecordMagic) return false;
  const uint64_t size = get_u32_le(rest.data() + 21) + kRecordOverhead;
  if (size > rest.size()) return false;
  auto rec = decode_record_view(rest.substr(0, size));
  if (!rec || rec->sequence <= sequence) return false;
  return rec->kind == RecordKind::Commit || decode_payload_view(rec->kind, rec->payload).ok();
}

bool zeros_only(BytesView b) { return b.find_first_not_of('\0') == BytesView::npos; }

// Whether the record that begins `rest` (to the end of the file), whose length runs past the end, has
// a damaged length: some shorter length, its checksum worked out with zlib, makes it whole, and the end
// of the file, a zero tail (the checksum's last non-zero byte just before it) or a record replay
// would take, with a higher sequence, follows it.
bool damaged_by_brute_force(BytesView rest) {
  const uint64_t sequence = get_u64_le(rest.data() + 13);
  const auto* bytes = reinterpret_cast<const Bytef*>(rest.data());
  uLong body_crc = ::crc32(0L, Z_NULL, 0);
  for (size_t end = kRecordOverhead; end <= rest.size(); ++end) {
    const size_t n = end - kRecordOverhead;
    if (n > 0) body_crc = ::crc32(body_crc, bytes + kRecordHeadSize + n - 1, 1);
    Bytes head(rest.substr(0, 21));
    put_u32_le(head, static_cast<uint32_t>(n));
    const uLong head_crc = ::crc32(0L, reinterpret_cast<const Bytef*>(head.data()), 25);
    if (crc32_combine(head_crc, body_crc, static_cast<z_off_t>(n)) != get_u32_le(rest.data() + end - 4)) continue;
    const BytesView after = rest.substr(end);
    if (after.empty() || (zeros_only(after) && !zeros_only(rest.substr(end - 4, 4)))) return true;
    if (replay_takes(after, sequence)) return true;
  }
  return false;
}

// The end of the log found the slow way, by following the length fields: where a boundary is not
// followed by a whole record, what replay must make of it.
enum class LogEnd { Torn, Damaged, Foreign };
struct EndOfLog {
  uint64_t at;
  LogEnd kind;
};
EndOfLog end_of_log(BytesView file) {
  uint64_t pos = kHeaderSize;
  for (;;) {
    const BytesView rest = file.substr(pos);
    if (rest.size() < kRecordHeadSize) return {pos, LogEnd::Torn};
    if (rest.substr(0, 4) != kRecordMagic) return {pos, zeros_only(rest) ? LogEnd::Torn : LogEnd::Foreign};
    const uint64_t size = get_u32_le(rest.data() + 21) + kRecordOverhead;
    if (size > rest.size()) return {pos, damaged_by_brute_force(rest) ? LogEnd::Damaged : LogEnd::Torn};
    pos += size;
  }
}

using Pairs = std::map<Bytes, Bytes>;

// The well-formed log `in` describes (see the top of this file), and the pairs its replay holds.
std::pair<Bytes, Pairs> described_log(FuzzedDataProvider& in) {
  Bytes log;
  Pairs pairs;
  std::deque<Bytes> changes;  // the change keys left, oldest first
  uint64_t tx = 0, sequence = 0;
  const auto add = [&](RecordKind kind, BytesView payload) {
    log += encode_record(kind, tx, ++sequence, payload).value();
  };
  for (int left = in.ConsumeIntegralInRange(1, 16); left > 0 && in.remaining_bytes() > 0; --left) {
    const uint64_t step =
        in.ConsumeBool() ? 1 : (uint64_t{1} << in.ConsumeIntegralInRange(32, 63)) + in.ConsumeIntegral<uint8_t>();
    if (step > UINT64_MAX - 2 - tx) break;  // room for one more transaction once opened
    tx += step;
    if (in.ConsumeIntegralInRange(0, 2) == 0) {
      // A prune: the oldest change records, or records picked anywhere.
      const bool oldest = in.ConsumeBool();
      for (size_t n = in.ConsumeIntegralInRange<size_t>(0, changes.size()); n > 0; --n) {
        const size_t at = oldest ? 0 : in.ConsumeIntegralInRange<size_t>(0, changes.size() - 1);
        add(RecordKind::Delete, encode_delete(changes[at]).value());
        pairs.erase(changes[at]);
        changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(at));
      }
    } else {
      // Puts of user keys, then their change records, as a commit with change capture writes them.
      const uint32_t puts = in.ConsumeIntegralInRange<uint32_t>(0, 4);
      std::vector<Bytes> keys;
      for (uint32_t i = 0; i < puts; ++i) {
        keys.push_back(Bytes("u").append(1, static_cast<char>('0' + in.ConsumeIntegralInRange(0, 5))));
        add(RecordKind::Put, encode_put(keys.back(), "v").value());
        pairs[keys.back()] = "v";
      }
      for (uint32_t i = 0; i < puts; ++i) {
        const Bytes key = cdc::change_key(tx, i);
        const Bytes value = cdc::encode_change({tx, i, cdc::ChangeKind::Put, keys[i], 1, sha256("v")}).value();
        add(RecordKind::Put, encode_put(key, value).value());
        pairs[key] = value;
        changes.push_back(key);
      }
    }
    add(RecordKind::Commit, {});
  }
  return {log, pairs};
}

std::vector<std::pair<Bytes, Bytes>> listed(const Store& store, bool reverse) {
  std::vector<std::pair<Bytes, Bytes>> out;
  store.walk("", std::nullopt, reverse, [&](BytesView k, BytesView v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

void check_described_log(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::pair<Bytes, Pairs> described = described_log(in);
  Pairs& want = described.second;
  const std::string& path = scratch_file();
  write_whole(path, valid_header() + described.first);
  auto verified = Store::verify(path);
  FUZZ_CHECK(verified.ok() && verified->keys == want.size());
  StoreOptions options;
  options.durability = Durability::Relaxed;
  auto opened = Store::open_with_options(path, options);
  FUZZ_CHECK(opened.ok());
  Store& store = **opened;
  const auto check = [&] {
    const std::vector<std::pair<Bytes, Bytes>> forward(want.begin(), want.end()), backward(want.rbegin(), want.rend());
    FUZZ_CHECK(pairs_of(store.map(), store.changes()) == forward && listed(store, false) == forward);
    FUZZ_CHECK(listed(store, true) == backward);
    size_t records = 0;
    for (const auto& kv : want) records += cdc::is_change_key(kv.first) ? 1 : 0;
    auto feed = cdc::changes_after(store, std::nullopt, UINT64_MAX);
    FUZZ_CHECK(feed.ok() && feed->size() == records);
  };
  check();
  const uint64_t tx = store.next_tx_id();
  FUZZ_CHECK(store.put("u0", "w").ok());
  want["u0"] = "w";
  want[cdc::change_key(tx, 0)] = cdc::encode_change({tx, 0, cdc::ChangeKind::Put, "u0", 1, sha256("w")}).value();
  check();
}

// Recovery of the input as raw log bytes (see the top of this file).
void check_raw_log(const uint8_t* data, size_t size) {
  const std::string& path = scratch_file();
  const Bytes file = valid_header() + Bytes(reinterpret_cast<const char*>(data), size);
  write_whole(path, file);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  auto recovered = recover(fd);
  const size_t read_block = 1 + (size == 0 ? 0 : data[size - 1]);
  auto small_reads = recover(fd, nullptr, read_block);
  ::close(fd);
  FUZZ_CHECK(recovered.ok() == small_reads.ok());
  if (!recovered) {
    FUZZ_CHECK(small_reads.error().message() == recovered.error().message());
  } else {
    FUZZ_CHECK(small_reads->valid_bytes == recovered->valid_bytes && small_reads->records == recovered->records &&
               small_reads->committed_transactions == recovered->committed_transactions &&
               small_reads->pending_transactions == recovered->pending_transactions &&
               small_reads->high_water_tx_id == recovered->high_water_tx_id &&
               small_reads->high_water_sequence == recovered->high_water_sequence &&
               pairs_of(small_reads->state, small_reads->changes) == pairs_of(recovered->state, recovered->changes));
  }
  auto verified = Store::verify(path);
  FUZZ_CHECK(recovered.ok() == verified.ok());

  StoreOptions repair;
  repair.durability = Durability::Relaxed;
  StoreOptions keep = repair;
  keep.repair_torn_tail = false;

  // Replay passed every record before where it stopped or failed; a damaged length and foreign bytes
  // are the failures that only the end of the log gives.
  const EndOfLog end = end_of_log(file);
  if (recovered) {
    FUZZ_CHECK(end.kind == LogEnd::Torn && end.at == recovered->valid_bytes);
  } else if (recovered.error().kind == EngineError::Kind::Log) {
    const StoreError::Kind log_kind = recovered.error().log.kind;
    if (log_kind == StoreError::Kind::Truncated) FUZZ_CHECK(end.kind == LogEnd::Damaged);
    if (log_kind == StoreError::Kind::InvalidMagic) FUZZ_CHECK(end.kind == LogEnd::Foreign);
  }

  if (!recovered) {
    FUZZ_CHECK(recovered.error().message() == verified.error().message());
    for (const StoreOptions& options : {repair, keep}) {
      auto store = Store::open_with_options(path, options);
      FUZZ_CHECK(!store.ok());
      FUZZ_CHECK(store.error().message() == recovered.error().message());
    }
    FUZZ_CHECK(read_whole(path) == file);
    return;
  }

  const RecoveredState& r = recovered.value();
  FUZZ_CHECK(r.valid_bytes >= kHeaderSize && r.valid_bytes <= file.size());
  FUZZ_CHECK(r.pending_transactions + r.committed_transactions <= r.records);
  const VerifyReport& v = verified.value();
  FUZZ_CHECK(v.file_bytes == file.size() && v.valid_bytes == r.valid_bytes && v.records == r.records &&
             v.committed_transactions == r.committed_transactions &&
             v.pending_transactions == r.pending_transactions &&
             v.keys == r.state.size() + r.changes.size());
  FUZZ_CHECK(read_whole(path) == file);

  {
    auto store = Store::open_with_options(path, repair);
    if (!store) {
      FUZZ_CHECK(store.error().kind == EngineError::Kind::CounterExhausted);
      return;
    }
    FUZZ_CHECK(pairs_of((*store)->map(), (*store)->changes()) == pairs_of(r.state, r.changes));
  }
  FUZZ_CHECK(read_whole(path) == BytesView(file).substr(0, r.valid_bytes));

  write_whole(path, file);
  {
    auto store = Store::open_with_options(path, keep);
    FUZZ_CHECK(store.ok());
    FUZZ_CHECK(read_whole(path) == file);
    auto put = (*store)->put("fuzz-after", "x");
    if (!put) {
      FUZZ_CHECK(put.error().kind == EngineError::Kind::CounterExhausted);
      return;
    }
  }
  auto reopened = Store::open_with_options(path, keep);
  FUZZ_CHECK(reopened.ok());
  const Store& after = **reopened;
  const auto marker = after.get("fuzz-after");
  FUZZ_CHECK(marker && *marker == "x");
  for (const auto& [key, value] : pairs_of(r.state, r.changes)) {
    if (key == "fuzz-after") continue;
    const auto kept = after.get(key);
    FUZZ_CHECK(kept && *kept == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_raw_log(data, size);
  check_described_log(data, size);
  return 0;
}
