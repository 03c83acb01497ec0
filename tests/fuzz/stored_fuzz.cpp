// Domain reads over a store whose internal records hold arbitrary bytes. The input chooses records under
// the collection, object and queue key families (and raw internal keys) with arbitrary values, commits
// them, then runs every read, listing, query, sweep and report over them (and a few queue operations, whose
// statistics must agree with a walk of the queue's records): each works or reports a corrupt record, and
// none crashes, leaks, overflows or reads past a value.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "collections/collection.h"
#include "collections/query.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "messaging/queue.h"
#include "objects/objects.h"
#include "reports/reports.h"
#include "storage/engine/engine.h"
#include "storage/log/header.h"

using namespace orvane;
using namespace orvane::storage;

namespace {

const std::string& scratch_file() {
  static const std::string path = make_scratch_store("/tmp/orvane-fuzz-stored-XXXXXX");
  return path;
}

// Starts the scratch file as an empty store with a fixed header (an existing header needs no sync).
void reset_store_file(const std::string& path) {
  StoreHeader h;
  h.created_at_ms = 1700000000000;
  const Bytes header = StoreHeader::encode(h);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()));
  ::close(fd);
}

objects::ObjectId pick_id(FuzzedDataProvider& in) {
  static const objects::ObjectId ids[] = {objects::object_id("a"), objects::object_id("b"), objects::object_id("")};
  return ids[in.ConsumeIntegralInRange<size_t>(0, 2)];
}

Bytes short_bytes(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(6); }

Bytes pick_key(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return collections::meta_key("c").value();
    case 1: return collections::index_meta_key("c", in.ConsumeBool() ? "i" : "u").value();
    case 2: {
      const uint32_t from = in.ConsumeIntegralInRange<uint32_t>(0, 3);
      return collections::migration_key("c", from, in.ConsumeIntegralInRange<uint32_t>(0, 3)).value();
    }
    case 3: return collections::record_key("c", short_bytes(in)).value();
    case 4: {
      Bytes value = short_bytes(in);
      return collections::index_entry_key("c", in.ConsumeBool() ? "i" : "u", value, short_bytes(in)).value();
    }
    case 5: return objects::object_key(pick_id(in));
    case 6: return objects::metadata_key(pick_id(in));
    case 7: return objects::reference_key("ns", short_bytes(in) + "n").value();
    case 8: {
      Bytes key = queue::message_key("q", in.ConsumeIntegralInRange<uint64_t>(0, 3));
      // Now and then a key under the queue's message prefix of another length.
      if (in.ConsumeBool()) key = key.substr(0, key.size() - 8) + short_bytes(in);
      return key;
    }
    default: return Bytes(kInternalPrefix) + in.ConsumeRandomLengthString(24);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string& path = scratch_file();
  reset_store_file(path);
  StoreOptions options;
  options.durability = Durability::Relaxed;
  auto opened = Store::open_with_options(path, options);
  FUZZ_CHECK(opened.ok());
  Store& store = **opened;

  {
    auto tx = store.begin_without_cdc();
    FUZZ_CHECK(tx.ok());
    const int records = in.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < records; ++i) {
      Bytes key = pick_key(in);
      FUZZ_CHECK(tx->put_internal(key, in.ConsumeRandomLengthString(80)).ok());
    }
    FUZZ_CHECK(tx->commit().ok());
  }

  using namespace orvane::collections;
  (void)collection_definition(store, "c");
  (void)collection_migrations(store, "c");
  (void)get_record(store, "c", short_bytes(in));
  (void)scan_collection(store, "c");
  (void)query_index_exact(store, "c", "i", short_bytes(in));
  IndexRangeQuery range;
  if (in.ConsumeBool()) range.start = IndexBound::inclusive(short_bytes(in));
  if (in.ConsumeBool()) range.end = IndexBound::exclusive(short_bytes(in));
  range.descending = in.ConsumeBool();
  if (in.ConsumeBool()) range.limit = in.ConsumeIntegralInRange<uint64_t>(0, 4);
  (void)query_index_range(store, "c", "i", range);
  (void)query_index_range(store, "c", "u", range);
  (void)upsert_record(store, "c", short_bytes(in), "v", {IndexValue{"u", short_bytes(in)}, IndexValue{"i", "x"}});
  (void)delete_record(store, "c", short_bytes(in));

  const objects::ObjectId id = pick_id(in);
  (void)objects::get_object(store, id);
  (void)objects::get_object_chunk(store, id, in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint64_t>());
  (void)objects::object_info(store, id);
  (void)objects::verify_object(store, id);
  (void)objects::resolve_object_ref(store, "ns", short_bytes(in) + "n");
  (void)objects::list_object_refs(store, "ns", short_bytes(in));
  (void)objects::put_object_with_metadata(store, in.ConsumeBool() ? "a" : "c", {{"k", "v"}});
  (void)objects::purge_expired_objects(store, in.ConsumeIntegral<int64_t>(), in.ConsumeIntegralInRange<uint64_t>(0, 3));
  (void)objects::gc_orphan_objects(store, in.ConsumeIntegralInRange<uint64_t>(0, 3));

  (void)queue::aggregate_stats(store);
  {
    // The queue's answers come from its index; they must be those of a walk of its records.
    queue::Queue q = queue::Queue::make(store, "q").value();
    Bytes prefix = queue::message_key("q", 0);
    prefix.resize(prefix.size() - 8);
    for (int step = 0; step < 4; ++step) {
      uint64_t records = 0;
      bool undecodable = false;
      store.walk_prefix(prefix, false, [&](BytesView, BytesView value) {
        ++records;
        undecodable = undecodable || !queue::decode_message(value);
        return true;
      });
      auto stats = q.stats();
      FUZZ_CHECK(stats.ok() == !undecodable);
      FUZZ_CHECK(!stats.ok() || stats->total == records);
      const int64_t now = in.ConsumeIntegral<int64_t>();
      const auto id = in.ConsumeIntegralInRange<uint64_t>(0, 3);
      const auto generation = in.ConsumeIntegralInRange<uint32_t>(0, 3);
      switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: (void)q.push_with_options(short_bytes(in), now, in.ConsumeIntegral<int32_t>()); break;
        case 1: (void)q.claim(now, in.ConsumeIntegral<int64_t>()); break;
        case 2: (void)q.ack(id, generation); break;
        case 3: (void)q.nack(id, generation, now); break;
        case 4: (void)q.dead_letter(id, generation); break;
        default: (void)q.purge_dead(); break;
      }
    }
  }
  (void)reports::storage_stats(store);
  (void)reports::health_report(store);
  return 0;
}
