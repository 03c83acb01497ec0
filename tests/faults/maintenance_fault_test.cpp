// Failing every file call of the maintenance copies in turn, and killing the process at every one of
// them: a failure is reported and leaves neither a destination nor a temporary sibling; a kill leaves no
// destination or a complete one, and at most temporary siblings; the source is never changed or harmed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "fault_harness.h"
#include "storage/copies/checkpoint.h"
#include "storage/copies/compaction.h"
#include "storage/copies/generation.h"
#include "storage/copies/restore.h"
#include "storage/copies/snapshot.h"

namespace orvane::faults {
namespace {

using storage::Store;

// One maintenance copy: runs it from the store file `source` (open as `store`, or closed for a
// restore) to `destination`, giving nothing on success or the error's text.
struct Copy {
  const char* name;
  bool needs_open_store;
  std::function<std::optional<std::string>(Store*, const std::string&, const std::string&)> run;
};

template <class R>
std::optional<std::string> outcome_of(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error().message();
}

const std::vector<Copy>& copies() {
  static const std::vector<Copy> table = {
      {"checkpoint", true,
       [](Store* s, const std::string&, const std::string& d) { return outcome_of(storage::checkpoint_to(*s, d)); }},
      {"generation", true,
       [](Store* s, const std::string&, const std::string& d) {
         return outcome_of(storage::compact_generation_to(*s, d));
       }},
      {"restore", false,
       [](Store*, const std::string& src, const std::string& d) { return outcome_of(storage::restore_copy(src, d)); }},
      {"compaction", true,
       [](Store* s, const std::string&, const std::string& d) { return outcome_of(storage::compact_copy_to(*s, d)); }},
      {"snapshot", true,
       [](Store* s, const std::string&, const std::string& d) { return outcome_of(storage::snapshot_to(*s, d)); }},
  };
  return table;
}

// The faults of the shared table, and failures of the link that publishes a copy: an I/O error, and a
// destination that appeared since the copy began.
const std::vector<Injection>& copy_injections() {
  static const std::vector<Injection> table = [] {
    std::vector<Injection> all = injections();
    all.push_back({"link_eio", {Op::Link, EIO}, {}});
    all.push_back({"link_eexist", {Op::Link, EEXIST}, {}});
    return all;
  }();
  return table;
}

// A temporary sibling of the destination copy.db: ".copy.db.<word>-<16 hex digits>.tmp".
bool is_temporary(const std::string& name) {
  const std::string prefix = ".copy.db.";
  const std::string suffix = ".tmp";
  if (name.size() < prefix.size() + 17 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = middle.size() - 17;
  const std::string digits = middle.substr(dash + 1);
  const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  const std::string word = middle.substr(0, dash);
  return middle[dash] == '-' && hex &&
         (word == "checkpoint" || word == "source" || word == "generation" || word == "restore" ||
          word == "compact" || word == "snapshot");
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

  for (const Injection& inj : copy_injections()) {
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
      // Neither a destination nor a temporary is left: the source is all there is.
      EXPECT_EQ(list_dir(dir), std::vector<std::string>{"source.db"}) << where;
      EXPECT_EQ(read_file(dir + "/source.db"), source_bytes) << where;
      EXPECT_EQ(reopen_content(dir + "/source.db"), source_content) << where;
      if (failure_mark() != mark) return;  // one broken case is enough to read
    }
  }
}

// Runs the copy in a child process that the fault seam kills with SIGKILL at the `nth` call of `op`.
// Gives true when the child was killed there, false when the copy made fewer such calls and finished.
bool run_killed_at(const Copy& copy, const std::string& dir, Op op, uint64_t nth) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::unique_ptr<Store> store;
    if (copy.needs_open_store) {
      auto opened = Store::open(dir + "/source.db");
      if (!opened.ok()) ::_exit(2);
      store = std::move(opened).value();
    }
    fault::disarm();
    fault::arm(op, nth, fault::kKillProcess);
    const bool copied = !copy.run(store.get(), dir + "/source.db", dir + "/copy.db");
    ::_exit(copied ? 0 : 3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy failed without a fault: " << status;
  return false;
}

// A kill at any file call of a copy leaves the destination absent or complete (it verifies and holds
// every pair of the source), nothing but temporary siblings besides, and the source as it was.
TEST_P(MaintenanceFaultTest, AKillAtAnyCallLeavesNoDestinationOrAWholeOne) {
  const Copy& copy = copies()[GetParam()];
  const Bytes source_bytes = make_source(path("template.db"));
  const Content source_content = reopen_content(path("template.db"));
  int attempt_no = 0;
  int kills = 0;
  int published = 0;

  for (const Op op : {Op::Open, Op::Read, Op::Write, Op::Sync, Op::Truncate, Op::Link}) {
    for (uint64_t nth = 1; nth <= kMaxCalls; ++nth) {
      const std::string dir = path("run-" + std::to_string(++attempt_no));
      std::filesystem::create_directory(dir);
      write_file(dir + "/source.db", source_bytes);
      const bool killed = run_killed_at(copy, dir, op, nth);
      const std::string where =
          std::string(copy.name) + " killed at call " + std::to_string(nth) + " of op " + std::to_string(int(op));
      const int mark = failure_mark();

      for (const std::string& name : list_dir(dir)) {
        if (name == "source.db" || name == "copy.db") continue;
        EXPECT_TRUE(killed && is_temporary(name)) << where << ": left " << name;
      }
      if (exists(dir + "/copy.db")) {
        published += killed;
        EXPECT_TRUE(Store::verify(dir + "/copy.db").ok()) << where;
        EXPECT_TRUE(reopen_content(dir + "/copy.db") == source_content) << where << ": the copy lacks pairs";
      } else {
        EXPECT_TRUE(killed) << where << ": the copy succeeded without a destination";
      }
      EXPECT_EQ(read_file(dir + "/source.db"), source_bytes) << where;
      std::filesystem::remove_all(dir);
      if (failure_mark() != mark) return;  // one broken case is enough to read
      if (!killed) break;
      ++kills;
    }
  }
  EXPECT_GT(kills, 10);
  // Some kills land after the publication (at the directory sync, or while the temporaries go).
  EXPECT_GT(published, 0);
}

INSTANTIATE_TEST_SUITE_P(Copies, MaintenanceFaultTest, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(copies()[info.param].name);
                         });

}  // namespace
}  // namespace orvane::faults
