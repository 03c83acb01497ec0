// Failing every file call of the maintenance copies in turn: each failure is reported, no temporary
// sibling survives, the copies that promise it leave no destination behind, and the source store is
// neither changed nor harmed.

#include <filesystem>
#include <functional>
#include <optional>

#include "fault_harness.h"
#include "storage/checkpoint.h"
#include "storage/compaction.h"
#include "storage/generation.h"
#include "storage/restore.h"
#include "storage/snapshot.h"

namespace orvane::faults {
namespace {

using storage::Store;

// One maintenance copy: runs it from the store file `source` (open as `store`, or closed for a
// restore) to `destination`, giving nothing on success or the error's text.
struct Copy {
  const char* name;
  bool needs_open_store;
  bool removes_destination;  // a failure leaves no destination behind
  std::function<std::optional<std::string>(Store*, const std::string&, const std::string&)> run;
};

template <class R>
std::optional<std::string> outcome_of(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error().message();
}

const std::vector<Copy>& copies() {
  static const std::vector<Copy> table = {
      {"checkpoint", true, true,
       [](Store* s, const std::string&, const std::string& d) { return outcome_of(storage::checkpoint_to(*s, d)); }},
      {"generation", true, true,
       [](Store* s, const std::string&, const std::string& d) {
         return outcome_of(storage::compact_generation_to(*s, d));
       }},
      {"restore", false, true,
       [](Store*, const std::string& src, const std::string& d) { return outcome_of(storage::restore_copy(src, d)); }},
      // A failed compacted copy or snapshot may leave its (never foreign) destination behind.
      {"compaction", true, false,
       [](Store* s, const std::string&, const std::string& d) { return outcome_of(storage::compact_copy_to(*s, d)); }},
      {"snapshot", true, false,
       [](Store* s, const std::string&, const std::string& d) { return outcome_of(storage::snapshot_to(*s, d)); }},
  };
  return table;
}

// The source file: overwritten, deleted and internal pairs, and a transaction that never commits.
Bytes make_source(const std::string& path) {
  {
    auto opened = Store::open(path);
    EXPECT_TRUE(opened.ok());
    Store& s = **opened;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.put("key", std::to_string(i)).ok());
    EXPECT_TRUE(s.put("big", Bytes(20000, 'b')).ok());  // spans several copy buffers
    EXPECT_TRUE(s.delete_key("key").ok());
    EXPECT_TRUE(s.put_internal(Bytes(storage::kInternalPrefix) + "col:x", "internal").ok());
    auto tx = s.begin();
    EXPECT_TRUE(tx.ok());
    EXPECT_TRUE(tx->put("pending", "never committed").ok());
  }
  return read_file(path);
}

class MaintenanceFaultTest : public FaultTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MaintenanceFaultTest, EveryFailureCleansUp) {
  const Copy& copy = copies()[GetParam()];
  const Bytes source_bytes = make_source(path("template.db"));
  const Content source_content = reopen_content(path("template.db"));
  int attempt_no = 0;

  for (const Injection& inj : injections()) {
    for (uint64_t nth = 1; nth <= kMaxCalls; ++nth) {
      std::string dir;
      auto attempt = [&](auto arm_now) {
        dir = path("run-" + std::to_string(++attempt_no));
        std::filesystem::create_directory(dir);
        write_file(dir + "/source.db", source_bytes);
        std::unique_ptr<Store> store;
        if (copy.needs_open_store) {
          auto opened = Store::open(dir + "/source.db");
          EXPECT_TRUE(opened.ok());
          store = std::move(opened).value();
        }
        arm_now();
        return copy.run(store.get(), dir + "/source.db", dir + "/copy.db");
      };
      auto [result, outcome] = run_injected(inj, nth, attempt);
      const std::string where = std::string(copy.name) + " " + inj.name + " at call " + std::to_string(nth);
      const int mark = failure_mark();

      if (outcome == Outcome::NotReached) {
        EXPECT_FALSE(result) << where << ": " << *result;
        EXPECT_TRUE(Store::verify(dir + "/copy.db").ok()) << where;
        break;
      }
      if (outcome == Outcome::Misplaced) continue;
      EXPECT_TRUE(result) << where << ": the fault was not reported";
      for (const std::string& name : list_dir(dir)) {
        EXPECT_EQ(name.find(".checkpoint-"), std::string::npos) << where << ": " << name;
        EXPECT_EQ(name.find(".source-"), std::string::npos) << where << ": " << name;
      }
      if (copy.removes_destination) {
        EXPECT_FALSE(exists(dir + "/copy.db")) << where;
      }
      EXPECT_EQ(read_file(dir + "/source.db"), source_bytes) << where;
      EXPECT_EQ(reopen_content(dir + "/source.db"), source_content) << where;
      if (failure_mark() != mark) return;  // one broken case is enough to read
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, MaintenanceFaultTest, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(copies()[info.param].name);
                         });

}  // namespace
}  // namespace orvane::faults
