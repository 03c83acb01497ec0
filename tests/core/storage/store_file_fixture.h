#pragma once
// Shared helpers of the storage tests: a scratch directory and a builder that
// writes a store file byte by byte, so recovery can be fed any crafted log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "storage/engine/engine.h"
#include "storage/log/header.h"
#include "storage/log/log.h"

namespace orvane::storage::testing {

// A fresh directory per test, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-storage-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// The records of a store file's bytes, in order from offset 64; the test fails
// unless the bytes end on a record boundary.
inline std::vector<LogRecord> records_of_bytes(const Bytes& file) {
  std::vector<LogRecord> out;
  size_t pos = kHeaderSize;
  while (pos + kRecordHeadSize <= file.size()) {
    const size_t size = get_u32_le(file.data() + pos + 21) + kRecordOverhead;
    auto r = LogRecord::decode(BytesView(file).substr(pos, size));
    EXPECT_TRUE(r.ok()) << "record at " << pos;
    if (!r.ok()) break;
    out.push_back(std::move(r).value());
    pos += size;
  }
  EXPECT_EQ(pos, file.size()) << "the file ends on a record boundary";
  return out;
}

// The records of the store file at `path`.
inline std::vector<LogRecord> records_of(const std::string& path) { return records_of_bytes(read_file(path)); }

// The encoded bytes of one record; the test fails on an encoding error.
inline Bytes record_bytes(RecordKind kind, uint64_t tx, uint64_t seq, BytesView payload) {
  auto r = encode_record(kind, tx, seq, payload);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : Bytes();
}

// Appends to the closed store file at `path` a put of `key` by a transaction
// that never commits, as a process that dies before its commit leaves it (a
// live store cuts off the records of a transaction it drops).
inline void append_uncommitted_put(const std::string& path, BytesView key, BytesView value) {
  uint64_t tx = 0, seq = 0;
  for (const LogRecord& r : records_of(path)) {
    tx = std::max(tx, r.tx_id);
    seq = std::max(seq, r.sequence);
  }
  Bytes file = read_file(path);
  file += record_bytes(RecordKind::Put, tx + 1, seq + 1, encode_put(key, value).value());
  write_file(path, file);
}

// Builds a store file: a valid header, then records and raw bytes in order.
class StoreFileBuilder {
 public:
  StoreFileBuilder() {
    StoreHeader h;
    for (size_t i = 0; i < h.store_id.size(); ++i) h.store_id[i] = static_cast<unsigned char>(0xA0 + i);
    h.created_at_ms = 1700000000000ull;
    bytes_ = StoreHeader::encode(h);
  }
  StoreFileBuilder& put(uint64_t tx, uint64_t seq, BytesView key, BytesView value) {
    return raw(record_bytes(RecordKind::Put, tx, seq, encode_put(key, value).value()));
  }
  StoreFileBuilder& del(uint64_t tx, uint64_t seq, BytesView key) {
    return raw(record_bytes(RecordKind::Delete, tx, seq, encode_delete(key).value()));
  }
  StoreFileBuilder& commit(uint64_t tx, uint64_t seq) { return raw(record_bytes(RecordKind::Commit, tx, seq, {})); }
  StoreFileBuilder& raw(BytesView b) {
    bytes_.append(b);
    return *this;
  }
  // Drops the last `n` bytes (a torn write).
  StoreFileBuilder& cut(size_t n) {
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  void write(const std::string& path) const { write_file(path, bytes_); }

 private:
  Bytes bytes_;
};

// Opens `path` or fails the test with the engine's message.
inline std::unique_ptr<Store> must_open(const std::string& path, const StoreOptions& options = {}) {
  auto r = Store::open_with_options(path, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r.value()) : nullptr;
}

// The user-visible pairs of a store (internal keys excluded).
inline std::map<Bytes, Bytes> user_pairs(const Store& store) {
  std::map<Bytes, Bytes> out;
  for (const auto& [k, v] : store.scan_prefix({})) {
    if (!is_internal_key(k)) out.emplace(k, v);
  }
  return out;
}

// Runs `body` with the file size limited to `limit` bytes, so that writes past
// it fail with EFBIG instead of killing the process.
template <class F>
void with_file_size_limit(uint64_t limit, F&& body) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limited = saved;
  limited.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  body();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace orvane::storage::testing
