#pragma once
// Shared pieces of the fault-injection tests: the table of injected faults, a scratch directory, file
// helpers and the store content as a plain ordered map.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "storage/base/platform.h"
#include "storage/engine/engine.h"

namespace orvane::faults {

namespace fault = storage::platform::fault;
using Op = fault::Op;
using Content = std::map<Bytes, Bytes>;
using storage::EngineError;

// One failing file call: the operation, the errno it fails with and, for a write, how many bytes of the
// request reach the file first (-1: none).
struct Fault {
  Op op;
  int err;
  int64_t short_bytes = -1;
};

// A fault armed at the Nth call of its operation, optionally together with a second fault armed at the
// first call of another operation (to fail the clean-up of the first failure as well).
struct Injection {
  const char* name;
  Fault first;
  std::optional<Fault> also;
};

// Every kind of failure the tests inject: a full device, an exhausted quota and a plain I/O error for
// each operation, torn writes of a few bytes and of almost a whole record head, and a torn write whose
// cut-back fails too.
inline const std::vector<Injection>& injections() {
  static const std::vector<Injection> table = {
      {"write_enospc", {Op::Write, ENOSPC}, {}},
      {"write_edquot", {Op::Write, EDQUOT}, {}},
      {"write_eio", {Op::Write, EIO}, {}},
      {"write_torn_7", {Op::Write, ENOSPC, 7}, {}},
      {"write_torn_28", {Op::Write, EIO, 28}, {}},
      {"write_torn_uncut", {Op::Write, ENOSPC, 11}, Fault{Op::Truncate, EIO}},
      {"sync_eio", {Op::Sync, EIO}, {}},
      {"sync_enospc", {Op::Sync, ENOSPC}, {}},
      {"sync_edquot", {Op::Sync, EDQUOT}, {}},
      {"truncate_eio", {Op::Truncate, EIO}, {}},
      {"read_eio", {Op::Read, EIO}, {}},
      {"open_eio", {Op::Open, EIO}, {}},
      {"open_enospc", {Op::Open, ENOSPC}, {}},
      {"open_edquot", {Op::Open, EDQUOT}, {}},
  };
  return table;
}

inline bool is_full(int err) { return err == ENOSPC || err == EDQUOT; }

// Arms the first fault of `inj` at the `nth` call of its operation and, when `also_at` is not zero, the
// second fault at that call of its own operation.
inline void arm(const Injection& inj, uint64_t nth, uint64_t also_at = 0) {
  fault::disarm();
  fault::arm(inj.first.op, nth, inj.first.err, inj.first.short_bytes);
  if (inj.also && also_at != 0) fault::arm(inj.also->op, also_at, inj.also->err, inj.also->short_bytes);
}

// What became of an injection in one run.
enum class Outcome {
  NotReached,  // the operation made fewer calls: it ran without a fault
  Hit,         // the armed call failed (and, for a combined injection, so did its clean-up)
  Misplaced,   // a combined injection whose second fault struck before the first: no case to check
};

// Runs `attempt` (which sets up its files, arms through the callback it is given and runs the operation
// under test) with `inj` at call `nth`, and gives the attempt's result and the outcome; every fault is
// cleared afterwards. The second fault of a combined injection must strike the clean-up of the first
// failure, the last call of its operation in the run: a dry attempt with the first fault alone counts
// those calls, then the real attempt arms both.
template <class Attempt>
auto run_injected(const Injection& inj, uint64_t nth, Attempt&& attempt) {
  uint64_t also_at = 0;
  if (inj.also) {
    auto dry = attempt([&] { arm(inj, nth); });
    if (fault::calls(inj.first.op) < nth) {
      fault::disarm();
      return std::make_pair(std::move(dry), Outcome::NotReached);
    }
    also_at = fault::calls(inj.also->op);
  }
  auto result = attempt([&] { arm(inj, nth, also_at); });
  Outcome outcome = fault::calls(inj.first.op) >= nth ? Outcome::Hit : Outcome::NotReached;
  if (inj.also && outcome == Outcome::NotReached && also_at != 0 && fault::calls(inj.also->op) >= also_at) {
    outcome = Outcome::Misplaced;
  }
  fault::disarm();
  return std::make_pair(std::move(result), outcome);
}

// The upper bound of N tried for one operation: far above the calls any tested operation makes.
inline constexpr uint64_t kMaxCalls = 400;

Bytes read_file(const std::string& path);
void write_file(const std::string& path, BytesView data);
bool exists(const std::string& path);
// Names in `dir`, sorted.
std::vector<std::string> list_dir(const std::string& dir);

inline Content content(const storage::Store& store) {
  Content out;
  for (const auto& [k, v] : store.scan_prefix({})) out.emplace(k, v);
  return out;
}

// Content after reopening `path` without faults; fails the test when the open fails.
Content reopen_content(const std::string& path);

// The number of failures recorded so far in the running test, to tell whether one case of a table
// failed while the test goes on with the next.
inline int failure_mark() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < r->total_part_count(); ++i) failures += r->GetTestPartResult(i).failed() ? 1 : 0;
  return failures;
}

// A fresh scratch directory per test, removed afterwards; faults are cleared around every test.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace orvane::faults
