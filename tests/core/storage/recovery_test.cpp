// Recovery of crafted store files: torn tails, damage, ordering rules and
// pending transactions.

#include <gtest/gtest.h>

#include "storage/engine.h"
#include "store_file_fixture.h"

namespace orvane::storage {
namespace {

using testing::ScratchDir;
using testing::StoreFileBuilder;

// Two committed transactions: tx 1 puts a=1 and b=2, tx 2 deletes a.
StoreFileBuilder base_log() {
  // Arguments read as transaction id then sequence: sequences rise 1 to 5, and replay leaves only
  // b=2 because tx 2 deletes a.
  StoreFileBuilder f;
  f.put(1, 1, "a", "1").put(1, 2, "b", "2").commit(1, 3).del(2, 4, "a").commit(2, 5);
  return f;
}

// The expected result of opening one crafted file. A non-empty error is matched as a prefix of the
// open's message. Pending is the number of transactions verify reports as left uncommitted.
struct Outcome {
  std::string error;  // empty: the open succeeds
  // Defaulted, so a case that only expects an error can list just the message.
  std::map<Bytes, Bytes> pairs = {};
  uint64_t pending = 0;
};

// Each file is opened with and without torn-tail repair. A failed open must leave the file byte
// for byte. A successful one must yield the expected pairs, and verify must then count the pending
// transactions.
TEST(Recovery, CraftedFiles) {
  const std::map<Bytes, Bytes> base_pairs{{"b", "2"}};
  struct Case {
    const char* name;
    StoreFileBuilder file;
    Outcome want;
  };
  Bytes nul10 = Bytes(10, '\0');
  // Worked cases: the torn commit of tx 3 leaves it pending (1) and c unapplied; two open
  // transactions give pending 2. Interleaved commits apply in commit order, so tx 4's c=4 is
  // overwritten when tx 3 commits later, leaving c=3.
  const Case cases[] = {
      {"clean log", base_log(), {"", base_pairs}},
      {"last record lost 10 bytes", base_log().put(3, 6, "c", "3").commit(3, 7).cut(10), {"", base_pairs, 1}},
      {"24 zero bytes are a torn tail", base_log().raw(Bytes(24, '\0')), {"", base_pairs}},
      {"30 zero bytes are damage", base_log().raw(Bytes(30, '\0')),
       {"log error: record has invalid magic bytes"}},
      {"checksum damage",
       base_log().raw([] {
         // Bit 0 of byte 27 is flipped in an otherwise well-formed empty commit record, so its
         // checksum no longer matches.
         Bytes r = testing::record_bytes(RecordKind::Commit, 9, 9, {});
         r[27] ^= 1;
         return r;
       }()),
       {"log error: record checksum mismatch"}},
      {"unknown kind", base_log().raw([] {
         // The open reads the kind from byte 4, as the expected message echoes the 7 written
         // there.
         Bytes r = testing::record_bytes(RecordKind::Commit, 9, 9, {});
         r[4] = 7;
         return r;
       }()),
       {"log error: unknown record kind 7"}},
      {"repeated sequence", base_log().commit(3, 5), {"non-monotonic log sequence: previous 5, current 5"}},
      {"record after commit", base_log().put(2, 6, "x", "y"),
       {"log contains a record after transaction 2 was committed"}},
      {"second commit record", base_log().commit(2, 6), {"log contains a record after transaction 2 was committed"}},
      {"ill-formed delete payload",
       base_log().raw(testing::record_bytes(RecordKind::Delete, 3, 6, Bytes("\x01\x00\x00\x00" "ab", 6))),
       {"invalid operation payload"}},
      {"uncommitted puts are dropped", base_log().put(3, 6, "c", "3").put(4, 7, "d", "4"), {"", base_pairs, 2}},
      {"commit without operations", base_log().commit(3, 6), {"", base_pairs}},
      {"delete of an absent key", base_log().del(3, 6, "zz").commit(3, 7), {"", base_pairs}},
      {"sequence gaps are fine", base_log().put(3, 100, "c", "3").commit(3, 200),
       {"", {{"b", "2"}, {"c", "3"}}}},
      {"interleaved transactions apply at their commits",
       base_log().put(3, 6, "c", "3").put(4, 7, "c", "4").commit(4, 8).commit(3, 9), {"", {{"b", "2"}, {"c", "3"}}}},
      {"highest sequence is the u64 maximum", base_log().commit(3, UINT64_MAX),
       {"transaction or sequence counter exhausted"}},
      {"highest tx id is the u64 maximum", base_log().put(UINT64_MAX, 6, "x", "y"),
       {"transaction or sequence counter exhausted"}},
  };
  ScratchDir dir;
  // Each (case, repair) run gets its own file, so no run opens a file an earlier run repaired.
  int n = 0;
  for (const Case& c : cases) {
    for (bool repair : {true, false}) {
      const std::string path = dir.file("case" + std::to_string(n++));
      c.file.write(path);
      StoreOptions options;
      options.repair_torn_tail = repair;
      auto s = Store::open_with_options(path, options);
      if (!c.want.error.empty()) {
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().message().substr(0, c.want.error.size()), c.want.error) << c.name;
        // Checked in both repair modes: an error must never leave the file partly cut.
        EXPECT_EQ(testing::read_file(path), c.file.bytes()) << c.name << ": a failed open changes nothing";
        continue;
      }
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_EQ(testing::user_pairs(*s.value()), c.want.pairs) << c.name;
      auto report = Store::verify(path);
      // Verify must be refused while the store is held; resetting the handle releases it so the
      // second verify can run.
      EXPECT_FALSE(report.ok()) << "verify refuses a store held by a writer";
      s.value().reset();
      report = Store::verify(path);
      ASSERT_TRUE(report.ok()) << c.name;
      EXPECT_EQ(report->pending_transactions, c.want.pending) << c.name;
      // With repair the torn bytes are gone, so the whole file is valid; without it the file keeps
      // its tail.
      if (repair) {
        EXPECT_EQ(report->valid_bytes, report->file_bytes) << c.name;
      } else {
        EXPECT_EQ(testing::read_file(path), c.file.bytes()) << c.name;
      }
    }
  }
}

TEST(Recovery, TornTailRepairCutsToValidBytes) {
  ScratchDir dir;
  StoreFileBuilder f = base_log();
  // The byte count of the five whole records, before the put of tx 3 that is then cut short.
  const uint64_t valid = f.size();
  f.put(3, 6, "c", "3").cut(10);
  for (bool repair : {true, false}) {
    const std::string path = dir.file(repair ? "repair" : "keep");
    f.write(path);
    // Verify reports the same counts in both modes: 5 records, 2 committed transactions and the
    // single key b.
    auto v = Store::verify(path).value();
    EXPECT_EQ(v.valid_bytes, valid);
    EXPECT_EQ(v.file_bytes, f.size());
    EXPECT_EQ(v.records, 5u);
    EXPECT_EQ(v.committed_transactions, 2u);
    EXPECT_EQ(v.keys, 1u);
    EXPECT_EQ(testing::file_size(path), f.size()) << "verify never writes";
    StoreOptions options;
    options.repair_torn_tail = repair;
    auto s = testing::must_open(path, options);
    EXPECT_EQ(testing::file_size(path), repair ? valid : f.size());
    // Sequence 6 belonged to the torn record, so the counter resumes one past the last valid
    // sequence, 5.
    EXPECT_EQ(s->next_sequence(), 6u);
    EXPECT_EQ(s->metrics().recovery_records, 5u);
  }
}

// Opened without repair, the first write cuts the torn bytes off, so that what
// is committed afterwards is reachable at the next open.
TEST(Recovery, WritesAfterATornTailStayReachable) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  base_log().put(3, 6, "c", "3").cut(10).write(path);
  {
    StoreOptions options;
    options.repair_torn_tail = false;
    // Without repair the open leaves the torn bytes, and the put below must cut them before
    // appending.
    auto s = testing::must_open(path, options);
    ASSERT_TRUE(s->put("new", "value").ok());
  }
  auto s = testing::must_open(path);
  EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"b", "2"}, {"new", "value"}}));
  auto v = Store::verify(path);
  s.reset();
  v = Store::verify(path);
  // Equal only if the torn bytes were cut before the new record was written.
  EXPECT_EQ(v->valid_bytes, v->file_bytes);
}

// A damaged length field in a middle record must not pass for a torn tail:
// repairing it would cut off every later committed transaction.
TEST(Recovery, DamagedLengthBeforeValidRecordsIsAnError) {
  ScratchDir dir;
  StoreFileBuilder f;
  f.put(1, 1, "a", "1").commit(1, 2);
  // The offset where tx 2's put record starts; its length field is damaged below.
  const size_t damaged_at = f.size();
  f.put(2, 3, "b", "2").commit(2, 4).put(3, 5, "c", "3").commit(3, 6);
  Bytes intact = f.bytes();
  intact[damaged_at + 21] = static_cast<char>(0xF0);  // length now far past the end
  // The later records may themselves end in a torn record.
  const Bytes torn_last = intact + testing::record_bytes(RecordKind::Put, 4, 7, encode_put("d", "4").value()).substr(0, 30);
  const std::string path = dir.file("s");
  for (const Bytes& bytes : {intact, torn_last}) {
    testing::write_file(path, bytes);
    for (bool repair : {true, false}) {
      StoreOptions options;
      options.repair_torn_tail = repair;
      auto s = Store::open_with_options(path, options);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), "log error: record is truncated or has an invalid length");
      EXPECT_EQ(testing::read_file(path), bytes);
    }
    // Verify reports the same error as the open.
    auto v = Store::verify(path);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "log error: record is truncated or has an invalid length");
  }
}

// Tx 7 is never committed: counters still resume past its id and sequence (next tx 8, next
// sequence 7), while its put of c is not applied.
TEST(Recovery, CountersContinuePastUncommittedIds) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  base_log().put(7, 6, "c", "3").write(path);
  auto s = testing::must_open(path);
  EXPECT_EQ(s->next_tx_id(), 8u);
  EXPECT_EQ(s->next_sequence(), 7u);
  EXPECT_FALSE(s->contains_key("c"));
}

}  // namespace
}  // namespace orvane::storage
