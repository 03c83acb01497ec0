// Recovery of crafted store files: torn tails, damage, ordering rules and
// pending transactions.

#include <gtest/gtest.h>

#include "core/storage/store_file_fixture.h"
#include "storage/engine/engine.h"

namespace orvane::storage {
namespace {

using testing::ScratchDir;
using testing::StoreFileBuilder;

// Two committed transactions: tx 1 puts a=1 and b=2, tx 2 deletes a.
StoreFileBuilder base_log() {
  StoreFileBuilder f;
  // Sequences 1 to 5 are used here, so cases that append go on at 6. Reusing 5, or putting under
  // tx 2 again, trips the ordering rules that those cases test.
  f.put(1, 1, "a", "1").put(1, 2, "b", "2").commit(1, 3).del(2, 4, "a").commit(2, 5);
  return f;
}

// Expected result of opening one crafted file. `pairs` is the user content after recovery, and
// `pending` is how many transactions verify counts as never committed.
struct Outcome {
  std::string error;  // empty: the open succeeds
  std::map<Bytes, Bytes> pairs = {};
  uint64_t pending = 0;
};

TEST(Recovery, CraftedFiles) {
  // After tx 2 deletes a, only b remains from the base log. Every case that opens successfully
  // starts from this content.
  const std::map<Bytes, Bytes> base_pairs{{"b", "2"}};
  struct Case {
    const char* name;
    StoreFileBuilder file;
    Outcome want;
  };
  // An expected error is compared only as a prefix of the open's message, so cases that append
  // text such as counter values still match. For example, "last record lost 10 bytes" cuts tx 3's
  // commit, which leaves tx 3 pending (1).
  const Case cases[] = {
      {"clean log", base_log(), {"", base_pairs}},
      {"last record lost 10 bytes", base_log().put(3, 6, "c", "3").commit(3, 7).cut(10), {"", base_pairs, 1}},
      {"24 foreign bytes are a torn tail", base_log().raw(Bytes(24, 'x')), {"", base_pairs}},
      {"25 foreign bytes are damage", base_log().raw(Bytes(25, 'x')), {"log error: record has invalid magic bytes"}},
      {"zeros, then a foreign byte", base_log().raw(Bytes(30, '\0') + "x"),
       {"log error: record has invalid magic bytes"}},
      {"zeros, then a record", base_log().raw(Bytes(30, '\0')).commit(3, 6),
       {"log error: record has invalid magic bytes"}},
      {"zeros after a damaged record",
       base_log()
           .raw([] {
             // Flipping one bit at offset 27 of a well-formed commit record gives a checksum
             // mismatch. With zeros after it, the record is still reported as damage, not treated
             // as a torn tail.
             Bytes r = testing::record_bytes(RecordKind::Commit, 9, 9, {});
             r[27] ^= 1;
             return r;
           }())
           .raw(Bytes(30, '\0')),
       {"log error: record checksum mismatch"}},
      {"checksum damage",
       base_log().raw([] {
         Bytes r = testing::record_bytes(RecordKind::Commit, 9, 9, {});
         r[27] ^= 1;
         return r;
       }()),
       {"log error: record checksum mismatch"}},
      {"unknown kind", base_log().raw([] {
         Bytes r = testing::record_bytes(RecordKind::Commit, 9, 9, {});
         // Offset 4 carries the record kind, as the expected message "unknown record kind 7"
         // shows. The checksum is not the first thing rejected here.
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
  int n = 0;
  for (const Case& c : cases) {
    // Each case runs with and without torn-tail repair. Errors must be identical either way, and
    // only the successful opens differ in what they leave on disk.
    for (bool repair : {true, false}) {
      // A fresh file per run keeps a repair in one run from changing the bytes the next run starts
      // from.
      const std::string path = dir.file("case" + std::to_string(n++));
      c.file.write(path);
      StoreOptions options;
      options.repair_torn_tail = repair;
      auto s = Store::open_with_options(path, options);
      if (!c.want.error.empty()) {
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().message().substr(0, c.want.error.size()), c.want.error) << c.name;
        // A refused open must leave the file byte for byte as written, whether or not repair was
        // asked for.
        EXPECT_EQ(testing::read_file(path), c.file.bytes()) << c.name << ": a failed open changes nothing";
        continue;
      }
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_EQ(testing::user_pairs(*s.value()), c.want.pairs) << c.name;
      auto report = Store::verify(path);
      // While the store is open, verify must fail on the same path. Resetting the store on the
      // next line releases it so that verify can read the file.
      EXPECT_FALSE(report.ok()) << "verify refuses a store held by a writer";
      s.value().reset();
      report = Store::verify(path);
      ASSERT_TRUE(report.ok()) << c.name;
      EXPECT_EQ(report->pending_transactions, c.want.pending) << c.name;
      // With repair, the open has already cut any torn tail, so verify finds the whole file valid.
      // Without repair, the file keeps every byte, torn tail included.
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
  // `valid` is the five base records. The put of tx 3 at sequence 6 loses its last 10 bytes, so
  // verify and open both stop at `valid`.
  const uint64_t valid = f.size();
  f.put(3, 6, "c", "3").cut(10);
  for (bool repair : {true, false}) {
    const std::string path = dir.file(repair ? "repair" : "keep");
    f.write(path);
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
    // The torn put's sequence 6 is not counted as used: the next sequence after the five base
    // records is still 6.
    EXPECT_EQ(s->next_sequence(), 6u);
    EXPECT_EQ(s->metrics().recovery_records, 5u);
  }
}

// Opened without repair, the first write cuts the torn bytes off, so that what
// is committed afterwards is reachable at the next open.
TEST(Recovery, WritesAfterATornTailStayReachable) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  // Tx 3's put at sequence 6 is torn by 10 bytes. The store is then opened without repair, so the
  // torn bytes are still in the file at the first write.
  base_log().put(3, 6, "c", "3").cut(10).write(path);
  {
    StoreOptions options;
    options.repair_torn_tail = false;
    auto s = testing::must_open(path, options);
    ASSERT_TRUE(s->put("new", "value").ok());
  }
  auto s = testing::must_open(path);
  // The new put is found at the next open, so it was written after the valid bytes and not after
  // the torn ones.
  EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"b", "2"}, {"new", "value"}}));
  auto v = Store::verify(path);
  s.reset();
  // Once the store is released, verify sees no leftover torn bytes anywhere in the file.
  v = Store::verify(path);
  EXPECT_EQ(v->valid_bytes, v->file_bytes);
}

// Appends that never reached the disk leave zeros to the end of the file after
// the last record: a torn tail, whatever its length.
TEST(Recovery, ZeroTailsAreTornTails) {
  ScratchDir dir;
  const size_t boundary = base_log().size();
  int n = 0;
  // 24 and 25 are included on purpose. With foreign bytes, CraftedFiles finds 24 to be a torn tail
  // and 25 to be damage. Zeros are a torn tail at every length, up to 4096.
  for (size_t zeros : {1, 24, 25, 30, 4096}) {
    const Bytes bytes = base_log().raw(Bytes(zeros, '\0')).bytes();
    for (bool repair : {true, false}) {
      const std::string path = dir.file("zeros" + std::to_string(n++));
      testing::write_file(path, bytes);
      auto v = Store::verify(path);
      ASSERT_TRUE(v.ok()) << zeros << ": " << v.error().message();
      EXPECT_EQ(v->valid_bytes, boundary) << zeros;
      EXPECT_EQ(v->file_bytes, bytes.size()) << zeros;
      EXPECT_EQ(v->records, 5u) << zeros;
      StoreOptions options;
      options.repair_torn_tail = repair;
      auto s = testing::must_open(path, options);
      ASSERT_NE(s, nullptr) << zeros;
      EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"b", "2"}})) << zeros;
      // Repair cuts the file back to the base log. Without repair, the zeros stay on disk even
      // though recovery ignores them.
      EXPECT_EQ(testing::file_size(path), repair ? boundary : bytes.size()) << zeros;
    }
  }
}

// A record whose length field runs past the end of the file is either cut
// short (a torn tail, dropped) or has a damaged length (an error: repairing it
// would cut every later record). It is damaged exactly when a shorter length
// makes it whole and the log goes on from there.
TEST(Recovery, LengthPastTheEndIsTornOrDamaged) {
  StoreFileBuilder f;
  f.put(1, 1, "a", "1").commit(1, 2);
  // `middle` is the offset of tx 2's put, and `last` is the offset of tx 3's commit. The cases
  // damage or cut the records at these two offsets.
  const size_t middle = f.size();  // tx 2's put, followed by its commit and tx 3
  f.put(2, 3, "b", "2").commit(2, 4).put(3, 5, "c", "3");
  const size_t last = f.size();  // tx 3's commit, the last record
  f.commit(3, 6);
  const Bytes log = f.bytes();
  // The u32 length field of the record at `at` with its byte 3 flipped: far past the end.
  const auto far_length = [](Bytes b, size_t at) {
    b[at + 24] ^= static_cast<char>(0x40);
    return b;
  };
  // The first 30 bytes of a put of tx 4 form a record that was cut inside its payload.
  const Bytes torn_put = testing::record_bytes(RecordKind::Put, 4, 7, encode_put("d", "4").value()).substr(0, 30);
  Bytes shorter = log;
  // Lowering the byte at offset 21 makes tx 2's put claim fewer bytes than it holds. The expected
  // checksum mismatch shows that such a record is rejected as damage and never taken for a tail.
  shorter[middle + 21] = static_cast<char>(shorter[middle + 21] - 1);
  Bytes one_past = log;  // tx 3's commit claims one byte more than there is
  one_past[last + 21] = 1;
  const std::string truncated = "log error: record is truncated or has an invalid length";
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: a torn tail, cut at `valid`
    size_t valid = 0;
  } cases[] = {
      {"damaged length in a middle record", far_length(log, middle), truncated},
      {"... then a torn record", far_length(log, middle) + torn_put, truncated},
      {"... then zeros", far_length(log, middle) + Bytes(4096, '\0'), truncated},
      {"... then foreign bytes", far_length(log, middle) + Bytes(40, 'x'), truncated},
      {"... before a record whose sequence skips ahead",
       far_length(log, middle) + testing::record_bytes(RecordKind::Commit, 9, 90, {}), truncated},
      {"damaged length in the last record", far_length(log, last), truncated},
      {"... then zeros", far_length(log, last) + Bytes(30, '\0'), truncated},
      {"one byte past the end", one_past, truncated},
      {"length shorter than the record", shorter, "log error: record checksum mismatch"},
      {"last record cut short", log.substr(0, log.size() - 1), "", last},
      {"... inside its head", log.substr(0, last + 24), "", last},
      {"torn record after the last", log + torn_put, "", log.size()},
      {"... then zeros", log + torn_put.substr(0, 25) + Bytes(9, '\0'), "", log.size()},
  };
  ScratchDir dir;
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("case" + std::to_string(n++));
    testing::write_file(path, c.bytes);
    auto v = Store::verify(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message().substr(0, c.error.size()), c.error) << c.name;
    } else {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
      EXPECT_EQ(v->valid_bytes, c.valid) << c.name;
    }
    for (bool repair : {true, false}) {
      StoreOptions options;
      options.repair_torn_tail = repair;
      auto s = Store::open_with_options(path, options);
      EXPECT_EQ(s.ok(), c.error.empty()) << c.name;
      if (!s.ok()) {
        // Open must fail with exactly verify's message, not only with the same prefix.
        EXPECT_EQ(s.error().message(), v.error().message()) << c.name;
        EXPECT_EQ(testing::read_file(path), c.bytes) << c.name << ": a failed open changes nothing";
      } else {
        s.value().reset();
        // After a successful open, a repaired file is exactly its first `valid` bytes and an
        // unrepaired file is unchanged. Rewriting the file on the next line gives the second run
        // the same input.
        EXPECT_EQ(testing::read_file(path), repair ? c.bytes.substr(0, c.valid) : c.bytes) << c.name;
        testing::write_file(path, c.bytes);
      }
    }
  }
}

// A value may hold a whole store file (a backup kept as an object): its records
// look like the log's own, with any sequences. A crash that cuts such a put
// short, at any offset, leaves a torn tail and nothing else.
TEST(Recovery, TornValueHoldingAStoreFile) {
  StoreFileBuilder image;
  uint64_t seq = 100;
  for (uint64_t tx = 50; tx < 56; ++tx, seq += 2) {
    image.put(tx, seq, Bytes("k").append(std::to_string(tx)), Bytes(tx % 3 * 7, 'v')).commit(tx, seq + 1);
  }
  // Tx 57 at sequence 5 is lower than the image's own sequences. Its records are ill-ordered when
  // read as a log, yet inside the torn value they must never be judged as log records.
  image.del(56, seq, "k50").commit(56, seq + 1).put(57, 5, "low", "sequence");
  const size_t boundary = base_log().size();
  const Bytes full = base_log().put(3, 6, "backup", image.bytes()).commit(3, 7).bytes();
  // The commit that follows the backup put carries no payload, so taking kRecordOverhead off the
  // file size gives the offset where the put ends. Every cut from one byte past `boundary` up to
  // that offset tears the put.
  const size_t put_end = full.size() - kRecordOverhead;
  ScratchDir dir;
  const std::string path = dir.file("s");
  for (size_t cut = boundary + 1; cut < put_end; ++cut) {
    testing::write_file(path, BytesView(full).substr(0, cut));
    auto v = Store::verify(path);
    ASSERT_TRUE(v.ok()) << "cut at " << cut << ": " << v.error().message();
    EXPECT_EQ(v->valid_bytes, boundary) << "cut at " << cut;
    auto s = testing::must_open(path);
    ASSERT_NE(s, nullptr) << "cut at " << cut;
    EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"b", "2"}})) << "cut at " << cut;
    // Sequences inside the image, 100 and up, are not taken as used: the next sequence stays 6,
    // one past the base log.
    EXPECT_EQ(s->next_sequence(), 6u);
  }
}

TEST(Recovery, CountersContinuePastUncommittedIds) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  // Tx 7's put at sequence 6 never commits, and ids 3 to 6 never appear in the log.
  base_log().put(7, 6, "c", "3").write(path);
  auto s = testing::must_open(path);
  // The next tx id and sequence continue past the uncommitted tx 7 and sequence 6, giving 8 and 7.
  // Its key is still absent, so only its counters count.
  EXPECT_EQ(s->next_tx_id(), 8u);
  EXPECT_EQ(s->next_sequence(), 7u);
  EXPECT_FALSE(s->contains_key("c"));
}

}  // namespace
}  // namespace orvane::storage
