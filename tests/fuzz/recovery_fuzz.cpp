// Recovery of arbitrary log bytes behind a valid header, through every reader of a store file: recover()
// on a descriptor, Store::verify on the path and Store::open with and without torn-tail repair. The
// readers agree; a refused log is left untouched; a repaired file holds exactly the valid prefix; and a
// write made after opening without repair stays reachable at the next open.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "storage/engine.h"
#include "storage/header.h"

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

bool same_content(const KvMap& a, const KvMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second != ib->second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_file();
  const Bytes file = valid_header() + Bytes(reinterpret_cast<const char*>(data), size);
  write_whole(path, file);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  auto recovered = recover(fd);
  ::close(fd);
  auto verified = Store::verify(path);
  FUZZ_CHECK(recovered.ok() == verified.ok());

  StoreOptions repair;
  repair.durability = Durability::Relaxed;
  StoreOptions keep = repair;
  keep.repair_torn_tail = false;

  if (!recovered) {
    FUZZ_CHECK(recovered.error().message() == verified.error().message());
    for (const StoreOptions& options : {repair, keep}) {
      auto store = Store::open_with_options(path, options);
      FUZZ_CHECK(!store.ok());
      FUZZ_CHECK(store.error().message() == recovered.error().message());
    }
    FUZZ_CHECK(read_whole(path) == file);
    return 0;
  }

  const RecoveredState& r = recovered.value();
  FUZZ_CHECK(r.valid_bytes >= kHeaderSize && r.valid_bytes <= file.size());
  FUZZ_CHECK(r.pending_transactions + r.committed_transactions <= r.records);
  const VerifyReport& v = verified.value();
  FUZZ_CHECK(v.file_bytes == file.size() && v.valid_bytes == r.valid_bytes && v.records == r.records &&
             v.committed_transactions == r.committed_transactions &&
             v.pending_transactions == r.pending_transactions && v.keys == r.state.size());
  FUZZ_CHECK(read_whole(path) == file);

  {
    auto store = Store::open_with_options(path, repair);
    if (!store) {
      FUZZ_CHECK(store.error().kind == EngineError::Kind::CounterExhausted);
      return 0;
    }
    FUZZ_CHECK(same_content((*store)->map(), r.state));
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
      return 0;
    }
  }
  auto reopened = Store::open_with_options(path, keep);
  FUZZ_CHECK(reopened.ok());
  const KvMap& after = (*reopened)->map();
  const auto marker = after.find("fuzz-after");
  FUZZ_CHECK(marker && *marker == "x");
  for (const auto& [key, value] : r.state) {
    if (key == "fuzz-after") continue;
    const auto kept = after.find(key);
    FUZZ_CHECK(kept && *kept == value);
  }
  return 0;
}
