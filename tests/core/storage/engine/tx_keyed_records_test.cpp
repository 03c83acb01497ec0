// Records keyed by transaction ids keep new ids above theirs: the last id of
// each kind is found by a walk back from the end of its prefix, and a store
// opened from a copy (whose log restarts its ids) continues above them.

#include "storage/engine/tx_keyed_records.h"

#include <gtest/gtest.h>

#include "core/storage/store_file_fixture.h"
#include "messaging/outbox.h"
#include "messaging/rpc.h"
#include "storage/copies/compaction.h"
#include "storage/copies/snapshot.h"
#include "storage/engine/cdc.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::ScratchDir;

const Bytes kNonce(16, 'n');

TEST(TxKeyed, LastIdIsTheLastKeyOfTheShapesLength) {
  const Bytes outbox = Bytes(kOutboxEventKeys.prefix);
  const struct {
    const char* name;
    std::vector<Bytes> keys;
    std::optional<uint64_t> want;
  } cases[] = {
      {"no key", {}, std::nullopt},
      {"largest id wins", {outbox::event_key(9, kNonce), outbox::event_key(40, kNonce), outbox::event_key(7, kNonce)}, 40},
      {"keys of another length are passed over",
       {outbox::event_key(5, kNonce), outbox::event_key(60, kNonce) + "x", outbox + "\xff"},
       5},
      {"the u64 maximum is passed over", {outbox::event_key(5, kNonce), outbox::event_key(UINT64_MAX, kNonce)}, 5},
      {"other prefixes do not count",
       {rpc::request_key(70, kNonce), rpc::response_key(80, kNonce), cdc::change_key(90, 0)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    KvMap map;
    for (const Bytes& k : c.keys) map.put(k, "v");
    EXPECT_EQ(last_tx_id(map, kOutboxEventKeys), c.want) << c.name;
  }

  KvMap map;
  map.put(cdc::change_key(3, 0), "v");
  map.put(outbox::event_key(10, kNonce), "v");
  map.put(rpc::request_key(12, kNonce), "v");
  map.put(rpc::response_key(11, kNonce), "v");
  EXPECT_EQ(next_tx_id_above_records(map, 2), 13u);
  EXPECT_EQ(next_tx_id_above_records(map, 50), 50u);
}

// The copy's own transaction takes id 1, so without the rule its next id
// would be 2, far below the ids the source handed out.
TEST(TxKeyed, CopiesContinueAboveCarriedRecordsWhenTheFeedWasPruned) {
  enum class Kind { Event, Request, Response };
  enum class Copy { Compacted, Snapshot };
  for (Copy copy : {Copy::Compacted, Copy::Snapshot}) {
    for (Kind kind : {Kind::Event, Kind::Request, Kind::Response}) {
      SCOPED_TRACE(::testing::Message() << "copy " << static_cast<int>(copy) << ", kind " << static_cast<int>(kind));
      ScratchDir dir;
      auto source = must_open(dir.file("source"));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(source->put(Bytes("k").append(std::to_string(i)), "v").ok());
      uint64_t carried = 0;
      if (kind == Kind::Event) {
        carried = outbox::emit_outbox_event(*source, "t", "p", 0).value().tx_id;
      } else {
        const rpc::RpcId id = rpc::submit_rpc_request(*source, "m", "p", 0, std::nullopt).value();
        carried = id.tx_id;
        if (kind == Kind::Response) {
          ASSERT_TRUE(rpc::respond_rpc(*source, id.tx_id, id.nonce, "", 0, false).ok());
        }
      }
      ASSERT_GT(cdc::prune_changes_through(*source, UINT64_MAX, 1000).value(), 0u);
      ASSERT_TRUE(source->scan_prefix(cdc::kChangePrefix).empty());

      const std::string dest = dir.file("copy");
      if (copy == Copy::Compacted) {
        ASSERT_TRUE(compact_copy_to(*source, dest).ok());
      } else {
        ASSERT_TRUE(snapshot_to(*source, dest).ok());
      }
      auto opened = must_open(dest);
      EXPECT_EQ(opened->next_tx_id(), carried + 1);

      // A reader positioned at the carried record sees what comes next.
      const outbox::EventId fresh = outbox::emit_outbox_event(*opened, "t", "new", 0).value();
      EXPECT_GT(fresh.tx_id, carried);
      const auto listed = outbox::outbox_events_after(*opened, carried, 0).value();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].payload, "new");
    }
  }
}

}  // namespace
}  // namespace orvane::storage
