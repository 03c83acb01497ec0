// Replay reads the log block by block: transactions, records and torn tails
// that straddle block boundaries, a record larger than a block, transactions
// left uncommitted early in the log, and tails whose torn-or-damaged decision
// reads past the block must replay exactly as a log read in one piece.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "core/storage/store_file_fixture.h"
#include "storage/engine/engine.h"
#include "storage/log/recovery.h"
#include "storage/memory/committed_cursor.h"

namespace orvane::storage {
namespace {

using testing::ScratchDir;
using testing::StoreFileBuilder;

Bytes value_for(uint64_t tx, uint64_t i, size_t size) {
  Bytes v(size, static_cast<char>('a' + (tx + i) % 26));
  put_u64_be(v, tx * 1000 + i);
  return v;
}

TEST(RecoveryBlocks, LogsLargerThanABlockReplayWhole) {
  ScratchDir dir;
  StoreFileBuilder f;
  std::map<Bytes, Bytes> model;
  uint64_t seq = 1;
  uint64_t records = 0;

  // Uncommitted early, with a later key of the same name committed.
  f.put(1, seq++, "orphan", "never");
  f.put(1, seq++, "k0", "never either");
  records += 2;
  // Many transactions whose records fall across block boundaries at every
  // offset: values of an odd size, a few puts each, some deletes.
  uint64_t tx = 2;
  for (; tx < 400; ++tx) {
    for (uint64_t i = 0; i < 3; ++i) {
      const Bytes k = Bytes("k").append(std::to_string((tx * 7 + i) % 500));
      const Bytes v = value_for(tx, i, 30011 + tx % 13);
      f.put(tx, seq++, k, v);
      model[k] = v;
      ++records;
    }
    if (tx % 5 == 0) {
      const Bytes k = Bytes("k").append(std::to_string(tx % 500));
      f.del(tx, seq++, k);
      model.erase(k);
      ++records;
    }
    f.commit(tx, seq++);
    ++records;
  }
  // One transaction spanning several blocks, with a record larger than a block.
  for (uint64_t i = 0; i < 300; ++i) {
    const Bytes k = Bytes("span").append(std::to_string(i));
    const Bytes v = value_for(tx, i, i == 150 ? (size_t{9} << 20) + 7 : 70001);
    f.put(tx, seq++, k, v);
    model[k] = v;
    ++records;
  }
  f.commit(tx, seq++);
  ++records;
  const size_t valid = f.size();
  // A torn last record longer than what is left of its block.
  f.put(tx + 1, seq++, "torn", Bytes(size_t{3} << 20, 't')).cut(1000);
  ASSERT_GT(f.size(), size_t{30} << 20);
  const std::string path = dir.file("s");
  f.write(path);

  auto verified = Store::verify(path);
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->valid_bytes, valid);
  EXPECT_EQ(verified->records, records);
  EXPECT_EQ(verified->committed_transactions, tx - 1);
  EXPECT_EQ(verified->pending_transactions, 1u);

  auto s = testing::must_open(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(testing::file_size(path), valid) << "the torn record was cut off";
  EXPECT_EQ(s->metrics().recovery_records, records);
  EXPECT_EQ(testing::user_pairs(*s), model);
  EXPECT_EQ(s->next_tx_id(), tx + 1);
}

// Damage found in a later block fails the open as it would in the first.
TEST(RecoveryBlocks, DamageInALaterBlockIsReported) {
  ScratchDir dir;
  StoreFileBuilder f;
  uint64_t seq = 1;
  for (uint64_t tx = 1; tx <= 200; ++tx) {
    f.put(tx, seq++, Bytes("k").append(std::to_string(tx)), Bytes(60000, 'v'));
    f.commit(tx, seq++);
  }
  Bytes bytes = f.bytes();
  bytes[bytes.size() - 100] ^= 1;  // inside the last put's value: a checksum mismatch
  const std::string path = dir.file("s");
  testing::write_file(path, bytes);
  auto s = Store::open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, EngineError::Kind::Log);
  EXPECT_EQ(s.error().log.kind, StoreError::Kind::ChecksumMismatch);
}

// Whether zeros run to the end of the file, and whether a length that runs past
// it is damaged, is decided on everything up to the end of the file, however
// many blocks that is.
TEST(RecoveryBlocks, TailsLongerThanABlock) {
  StoreFileBuilder f;
  f.put(1, 1, "a", Bytes(size_t{1} << 20, 'a')).commit(1, 2);
  const size_t boundary = f.size();
  const Bytes log = f.bytes();
  const size_t tail = size_t{5} << 20;
  Bytes zeros_then_byte(tail, '\0');
  zeros_then_byte.back() = 1;
  Bytes byte_past_the_block(tail, '\0');
  byte_past_the_block[size_t{3} << 20] = 1;
  // A put of tx 2 with a damaged length, then many more committed records.
  StoreFileBuilder later;
  uint64_t seq = 3;
  for (uint64_t tx = 2; later.size() < tail; ++tx, seq += 2) {
    later.put(tx, seq, Bytes("k").append(std::to_string(tx)), Bytes(70001, 'v')).commit(tx, seq + 1);
  }
  Bytes damaged = log + later.bytes().substr(kHeaderSize);
  damaged[boundary + 24] = 0x7F;
  // A value of many store records, cut short.
  const Bytes records = later.bytes().substr(kHeaderSize);
  const Bytes torn_value = StoreFileBuilder().put(1, 1, "a", Bytes(size_t{1} << 20, 'a')).commit(1, 2)
                               .put(9, 9, "copy", records).cut(1000).bytes();
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;  // empty: a torn tail cut at `boundary`
  } cases[] = {
      {"zeros", log + Bytes(tail, '\0'), ""},
      {"zeros, then a byte at the end", log + zeros_then_byte, "log error: record has invalid magic bytes"},
      {"zeros, with a byte two blocks on", log + byte_past_the_block, "log error: record has invalid magic bytes"},
      {"damaged length before many records", damaged, "log error: record is truncated or has an invalid length"},
      {"torn value holding many records", torn_value, ""},
  };
  ScratchDir dir;
  const std::string path = dir.file("s");
  for (const auto& c : cases) {
    testing::write_file(path, c.bytes);
    auto v = Store::verify(path);
    if (*c.error != '\0') {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
      EXPECT_FALSE(Store::open(path).ok()) << c.name;
      EXPECT_EQ(testing::file_size(path), c.bytes.size()) << c.name;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->valid_bytes, boundary) << c.name;
    auto s = testing::must_open(path);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(testing::user_pairs(*s).size(), 1u) << c.name;
    EXPECT_EQ(testing::file_size(path), boundary) << c.name;
  }
}

// What replay of one file gives, written out so that two replays compare.
struct Replayed {
  std::string error;
  uint64_t valid_bytes = 0, records = 0, committed = 0, pending = 0, high_tx = 0, high_sequence = 0;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  bool operator==(const Replayed&) const = default;
};

Replayed replay(const std::string& path, size_t read_block) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto r = recover(fd, nullptr, read_block);
  ::close(fd);
  Replayed out;
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  out = {"", r->valid_bytes, r->records, r->committed_transactions, r->pending_transactions,
         r->high_water_tx_id, r->high_water_sequence, {}};
  for (ForwardCursor c(r->state, r->changes, BytesView(), true); c.valid(); c.step()) {
    out.pairs.emplace_back(c.key(), c.value());
  }
  return out;
}

// The buffer that replay reads through may end anywhere: inside a record's
// head, its payload or its checksum, between the operations of a transaction,
// inside a tail of zeros or a torn value. At every buffer size, down to one
// byte, replay gives what it gives at the default size, and that is what each
// file is built to show.
TEST(RecoveryBlocks, EveryBufferSizeReplaysAlike) {
  const auto base = [] {
    StoreFileBuilder f;
    f.put(1, 1, "a", "1").put(1, 2, "b", Bytes(300, 'b')).commit(1, 3).del(2, 4, "a").commit(2, 5);
    return f;
  };
  const size_t boundary = base().size();
  // Interleaved transactions whose operations span many small buffers; tx 4
  // never commits.
  StoreFileBuilder interleaved = base();
  uint64_t seq = 6;
  for (uint64_t i = 0; i < 40; ++i) {
    interleaved.put(3 + i % 3, seq++, Bytes("k").append(std::to_string(i)), Bytes(17 + i * 11, char('a' + i % 26)));
    if (i % 9 == 8) interleaved.del(5, seq++, Bytes("k").append(std::to_string(i - 4)));
  }
  interleaved.commit(5, seq).put(6, seq + 1, "big", Bytes(5000, 'g')).commit(3, seq + 2).commit(6, seq + 3);
  // A value holding a whole log, cut short: a torn tail whose records look
  // like the log's own.
  StoreFileBuilder image;
  for (uint64_t tx = 50; tx < 60; ++tx) image.put(tx, tx * 2 + 100, "k", Bytes(tx, 'v')).commit(tx, tx * 2 + 101);
  const Bytes torn_value = base().put(3, 6, "backup", image.bytes()).commit(3, 7).bytes();
  Bytes damaged_length = base().put(3, 6, "c", "3").commit(3, 7).put(4, 8, "d", "4").commit(4, 9).bytes();
  damaged_length[boundary + 24] ^= 0x40;
  Bytes checksum = base().put(3, 6, "c", Bytes(200, 'c')).commit(3, 7).bytes();
  checksum[boundary + 100] ^= 1;

  const std::string truncated = "log error: record is truncated or has an invalid length";
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;  // how the error text begins; empty: replay keeps `valid` bytes
    size_t valid = 0;
  } cases[] = {
      {"clean log", base().bytes(), "", boundary},
      {"interleaved transactions", interleaved.bytes(), "", interleaved.size()},
      {"last record cut short", base().put(3, 6, "c", Bytes(90, 'c')).cut(10).bytes(), "", boundary},
      {"record cut inside its head", base().put(3, 6, "c", "3").cut(20).bytes(), "", boundary},
      {"zeros to the end", base().raw(Bytes(700, '\0')).bytes(), "", boundary},
      {"zeros, then a foreign byte", base().raw(Bytes(700, '\0') + "x").bytes(),
       "log error: record has invalid magic bytes"},
      {"torn value holding a log", torn_value.substr(0, torn_value.size() - 100), "", boundary},
      {"... cut early", torn_value.substr(0, boundary + 400), "", boundary},
      {"damaged length before more records", damaged_length, truncated},
      {"checksum damage", checksum, "log error: record checksum mismatch"},
      {"record after commit", base().put(2, 6, "x", "y").bytes(),
       "log contains a record after transaction 2 was committed"},
  };
  ScratchDir dir;
  const std::string path = dir.file("s");
  for (const auto& c : cases) {
    testing::write_file(path, c.bytes);
    const Replayed want = replay(path, kReplayReadBlock);
    EXPECT_EQ(want.error.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(want.error.empty(), c.error.empty()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(want.valid_bytes, c.valid) << c.name;
    }
    for (size_t block : {size_t{1}, size_t{25}, size_t{64}, size_t{97}, size_t{4099}}) {
      EXPECT_TRUE(replay(path, block) == want) << c.name << ", buffer of " << block << " bytes";
    }
  }
}

}  // namespace
}  // namespace orvane::storage
