// Failing every file call of the engine's write and open paths in turn: the call reports the error class
// a caller relies on, nothing committed is lost, the store keeps working or refuses writes until it is
// reopened, and reopening gives exactly the committed transactions.

#include <functional>

#include "fault_harness.h"
#include "storage/log/log.h"

namespace orvane::faults {
namespace {

using storage::Durability;
using storage::EngineStatus;
using storage::Store;
using storage::StoreOptions;

// The error kind a failed write path reports: record writes and durability syncs classify a full device
// or an exhausted quota as StorageFull; everything else is Io, and so is a write whose cut-back failed
// too, which leaves the store refusing writes.
EngineError::Kind write_path_kind(const Injection& inj) {
  const Fault& f = inj.first;
  const bool classified = (f.op == Op::Write && !inj.also) || f.op == Op::Sync;
  return classified && is_full(f.err) ? EngineError::Kind::StorageFull : EngineError::Kind::Io;
}

// A store with user and internal pairs from one-shot writes and a transaction; with `torn`, the file ends
// in the first 30 bytes of a 41-byte record, as a crash during an append leaves it.
Bytes make_baseline(const std::string& path, bool torn) {
  {
    auto opened = Store::open(path);
    EXPECT_TRUE(opened.ok());
    Store& s = **opened;
    EXPECT_TRUE(s.put("alpha", "1").ok());
    EXPECT_TRUE(s.put("beta", Bytes(300, 'b')).ok());
    auto tx = s.begin();
    EXPECT_TRUE(tx.ok());
    EXPECT_TRUE(tx->put("gamma", "3").ok());
    EXPECT_TRUE(tx->put_internal(Bytes(storage::kInternalPrefix) + "col:x", "internal").ok());
    EXPECT_TRUE(tx->delete_internal("alpha").ok());
    EXPECT_TRUE(tx->commit().ok());
  }
  Bytes data = read_file(path);
  if (torn) {
    auto payload = storage::encode_put("torn-key", "xyz");
    auto record = storage::encode_record(storage::RecordKind::Put, 99, 99, payload.value());
    data += record.value().substr(0, 30);
    write_file(path, data);
  }
  return data;
}

// Opening `path` afresh works, and a write made then survives the next reopen.
void expect_writable_after_reopen(const std::string& path) {
  {
    auto again = Store::open(path);
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_TRUE((*again)->put("after-reopen", "ok").ok());
  }
  Content c = reopen_content(path);
  EXPECT_EQ(c[Bytes("after-reopen")], "ok");
}

struct WritePath {
  const char* name;
  StoreOptions options;
  bool torn_baseline;
  bool commits;  // the path ends in a commit
  std::function<EngineStatus(Store&)> run;
};

StoreOptions with(Durability d, bool repair = true) {
  StoreOptions o;
  o.durability = d;
  o.repair_torn_tail = repair;
  return o;
}

EngineStatus big_transaction(Store& s) {
  ORVANE_ASSIGN(auto tx, s.begin());
  ORVANE_TRY(tx.put("t1", "one"));
  ORVANE_TRY(tx.put("t2", Bytes(5000, 'v')));
  ORVANE_TRY(tx.put_internal(Bytes(storage::kInternalPrefix) + "obj:y", "object"));
  ORVANE_TRY(tx.delete_internal("beta"));
  ORVANE_TRY(tx.put("t1", "one again"));
  return tx.commit();
}

EngineStatus empty_transaction(Store& s) {
  ORVANE_ASSIGN(auto tx, s.begin());
  return tx.commit();
}

EngineStatus transaction_without_cdc(Store& s) {
  ORVANE_ASSIGN(auto tx, s.begin_without_cdc());
  ORVANE_TRY(tx.put("plain", "p"));
  return tx.commit();
}

const std::vector<WritePath>& write_paths() {
  static const std::vector<WritePath> paths = {
      {"put", with(Durability::Data), false, true, [](Store& s) { return s.put("new", Bytes(100, 'n')); }},
      {"put_strict", with(Durability::Strict), false, true, [](Store& s) { return s.put("new", "v"); }},
      {"put_relaxed", with(Durability::Relaxed), false, true, [](Store& s) { return s.put("new", "v"); }},
      {"delete", with(Durability::Data), false, true, [](Store& s) { return s.delete_key("beta"); }},
      {"put_internal", with(Durability::Data), false, true,
       [](Store& s) { return s.put_internal(Bytes(storage::kInternalPrefix) + "q:z", "q"); }},
      {"transaction", with(Durability::Data), false, true, big_transaction},
      {"empty_transaction", with(Durability::Data), false, true, empty_transaction},
      {"transaction_without_cdc", with(Durability::Strict), false, true, transaction_without_cdc},
      {"put_over_torn_tail_without_repair", with(Durability::Data, false), true, true,
       [](Store& s) { return s.put("new", "v"); }},
      {"flush", with(Durability::Strict), false, false, [](Store& s) { return s.flush(); }},
  };
  return paths;
}

class WritePathFaults : public FaultTest {
 protected:
  void check(const WritePath& wp, const Injection& inj) {
    const int mark = failure_mark();
    const std::string p = path(std::string(wp.name) + ".orvane");
    const Bytes baseline = make_baseline(p, wp.torn_baseline);

    // What the path leaves behind when nothing fails.
    Content golden;
    {
      auto s = Store::open_with_options(p, wp.options);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(wp.run(**s).ok());
      golden = content(**s);
    }

    for (uint64_t nth = 1; nth <= kMaxCalls; ++nth) {
      SCOPED_TRACE(::testing::Message() << wp.name << " / " << inj.name << " at call " << nth);
      Content before;
      auto [attempt, outcome] = run_injected(inj, nth, [&](auto arm_now) {
        write_file(p, baseline);
        auto store = Store::open_with_options(p, wp.options);
        EXPECT_TRUE(store.ok());
        before = content(**store);
        arm_now();
        EngineStatus status = wp.run(**store);
        return std::make_pair(std::move(store).value(), std::move(status));
      });
      if (outcome == Outcome::Misplaced) continue;
      const bool hit = outcome == Outcome::Hit;
      auto& [opened, st] = attempt;
      Store& s = *opened;

      if (!hit) {
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(content(s), golden);
        return;
      }
      ASSERT_FALSE(st.ok()) << "a failed file call was reported as success";
      EXPECT_EQ(st.error().kind, write_path_kind(inj)) << st.error().message();
      EXPECT_EQ(content(s), before) << "a failed write reached the committed map";

      // The store keeps working, or refuses every write with an Io error until it is reopened; it
      // must refuse when the failure could not be undone (the cut-back failed) and after any failed
      // sync of the store file (a commit's or a flush's: the system may have dropped the unsynced
      // pages, and a later sync would report success without them).
      const bool must_refuse = inj.also.has_value() || inj.first.op == Op::Sync;
      EngineStatus marker = s.put("marker", "m");
      if (marker.ok()) {
        EXPECT_FALSE(must_refuse) << "the store took a write after a failure it could not undo";
      } else {
        EXPECT_EQ(marker.error().kind, EngineError::Kind::Io) << marker.error().message();
        EXPECT_EQ(content(s), before);
      }
      const Content in_memory = content(s);
      opened.reset();
      if (!must_refuse) {
        // A failure that was undone leaves no record of the failed transaction in the file.
        auto verified = Store::verify(p);
        ASSERT_TRUE(verified.ok()) << verified.error().message();
        EXPECT_EQ(verified->pending_transactions, 0u) << "a failed transaction left records behind";
      }

      // Reopening gives exactly the committed transactions: those that reported success, and the one
      // whose commit record was written before its sync failed.
      const Content reopened = reopen_content(p);
      if (reopened != in_memory) {
        EXPECT_TRUE(inj.first.op == Op::Sync && wp.commits && reopened == golden)
            << "reopening lost or invented committed data";
      }
      expect_writable_after_reopen(p);
      if (failure_mark() != mark) return;
    }
    FAIL() << "the path never stopped calling " << inj.name;
  }
};

TEST_F(WritePathFaults, EveryFailedCallIsReportedAndNothingCommittedIsLost) {
  for (const WritePath& wp : write_paths()) {
    for (const Injection& inj : injections()) {
      check(wp, inj);
    }
  }
}

// Opening: an existing store with a torn tail (cut back and synced at open) and a new file (header
// written and fully synced).
struct OpenPath {
  const char* name;
  bool create;
  StoreOptions options;
};

class OpenPathFaults : public FaultTest {
 protected:
  void check(const OpenPath& op, const Injection& inj) {
    const int mark = failure_mark();
    const std::string p = path(std::string(op.name) + ".orvane");
    Bytes baseline;
    Content golden;
    if (!op.create) {
      baseline = make_baseline(p, true);
      auto s = Store::open_with_options(p, op.options);
      ASSERT_TRUE(s.ok());
      golden = content(**s);
    }

    for (uint64_t nth = 1; nth <= kMaxCalls; ++nth) {
      SCOPED_TRACE(::testing::Message() << op.name << " / " << inj.name << " at call " << nth);
      auto [opened, outcome] = run_injected(inj, nth, [&](auto arm_now) {
        if (op.create) {
          std::remove(p.c_str());
        } else {
          write_file(p, baseline);
        }
        arm_now();
        return Store::open_with_options(p, op.options);
      });
      if (outcome == Outcome::Misplaced) continue;
      const bool hit = outcome == Outcome::Hit;

      if (!hit) {
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(content(**opened), golden);
        return;
      }
      ASSERT_FALSE(opened.ok()) << "a failed file call was reported as success";
      // Only the durability sync after cutting a torn tail classifies a full device; the header of a
      // new store reports every failure as Io.
      const bool full = !op.create && inj.first.op == Op::Sync && is_full(inj.first.err);
      EXPECT_EQ(opened.error().kind, full ? EngineError::Kind::StorageFull : EngineError::Kind::Io)
          << opened.error().message();

      // A failed open leaves a file that opens afterwards with the committed content (a failed creation:
      // an empty store).
      EXPECT_EQ(reopen_content(p), golden);
      expect_writable_after_reopen(p);
      if (failure_mark() != mark) return;
    }
    FAIL() << "the open never stopped calling " << inj.name;
  }
};

TEST_F(OpenPathFaults, EveryFailedCallFailsTheOpenAndLeavesAnOpenableFile) {
  const OpenPath paths[] = {
      {"repair_torn_tail_data", false, with(Durability::Data)},
      {"repair_torn_tail_strict", false, with(Durability::Strict)},
      {"create_new_store", true, with(Durability::Relaxed)},
  };
  for (const OpenPath& op : paths) {
    for (const Injection& inj : injections()) {
      // A torn header write of a new store is checked on its own below.
      if (op.create && inj.first.op == Op::Write && inj.first.short_bytes > 0) continue;
      check(op, inj);
    }
  }
}

// A new store whose header write tears (the device fills up after a few bytes) must not leave a file of
// 1 to 63 bytes behind: every later open would refuse it as a truncated header although it never held
// anything. DISABLED: load_or_initialize_header (core/storage/header.cpp) returns the write error without
// cutting the new file back to length 0.
// A new store syncs its header and then its directory, so that the file itself
// survives a power loss; reopening an existing store syncs neither (relaxed).
TEST_F(OpenPathFaults, NewStoreSyncsItsDirectoryEntry) {
  namespace fault = storage::platform::fault;
  const std::string p = path("fresh.orvane");
  fault::disarm();
  ASSERT_TRUE(Store::open_with_options(p, with(Durability::Relaxed)).ok());
  EXPECT_EQ(fault::calls(fault::Op::Sync), 2u);
  fault::disarm();
  ASSERT_TRUE(Store::open_with_options(p, with(Durability::Relaxed)).ok());
  EXPECT_EQ(fault::calls(fault::Op::Sync), 0u);
}

TEST_F(OpenPathFaults, TornHeaderOfANewStoreLeavesAnOpenableFile) {
  const OpenPath op{"create_new_store", true, with(Durability::Relaxed)};
  for (const Injection& inj : injections()) {
    // The torn header is cut back to an empty file; when that cut fails too,
    // the few bytes left are indistinguishable from a damaged header.
    if (inj.first.op == Op::Write && inj.first.short_bytes > 0 && !inj.also) check(op, inj);
  }
}

}  // namespace
}  // namespace orvane::faults
