// Workflow records and transitions: the codecs and their rejections, the order
// of every operation's checks and its answer in both forms (over a Store and
// inside a transaction), what each transition writes, history numbering over
// committed and staged entries, and engine failures part way.

#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "core/workflow/workflow_fixture.h"

namespace orvane::workflow {
namespace {

using storage::Store;
using storage::Transaction;
using testing::id_of;
using testing::instance_of;
using testing::workflow_pairs;
using Kind = WorkflowError::Kind;
using HK = WorkflowHistoryKind;

// Flattens a result into one string so that the Store form and the transaction form can be
// compared directly. An error gives its message, a bool gives "true" or "false", and any other
// value gives "ok".
template <class T>
std::string outcome(const WorkflowResult<T>& r) {
  if (!r.ok()) return r.error().message();
  if constexpr (std::is_same_v<T, bool>) {
    return r.value() ? "true" : "false";
  } else {
    return "ok";
  }
}

// Returns a copy of `value` with `n` written little-endian over the four bytes from `at`; the
// caller keeps `at + 4` within the value, and the original is left as it was.
Bytes with_u32_at(Bytes value, size_t at, uint32_t n) {
  for (size_t i = 0; i < 4; ++i) value[at + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return value;
}

// Returns a copy of `value` with the single byte at `at` replaced, so each case below breaks
// exactly one field of a good encoding.
Bytes with_byte_at(Bytes value, size_t at, uint8_t b) {
  value[at] = static_cast<char>(b);
  return value;
}

// ---- Codecs -------------------------------------------------------------------------

TEST(WorkflowCodec, InstancesRoundTripAtTheirSizes) {
  // The baseline: no parent, empty state and no wait, so only the fixed part and the two
  // four-character strings count toward its size.
  WorkflowInstance plain = instance_of(1);
  plain.workflow_type = "type";
  plain.current_step = "step";
  // Starts from `plain` and sets the extreme timestamps and a negative resume time, to show that
  // signed 64-bit fields keep their sign and full range.
  WorkflowInstance timed = plain;
  timed.parent_id = id_of(9);
  timed.status = WorkflowStatus::Waiting;
  timed.wait = WorkflowWait::timer(-1);
  timed.created_at_ms = std::numeric_limits<int64_t>::min();
  timed.updated_at_ms = std::numeric_limits<int64_t>::max();
  WorkflowInstance signalled = plain;
  signalled.state = "xyz";
  signalled.status = WorkflowStatus::Cancelled;  // the codec does not relate status and wait
  signalled.wait = WorkflowWait::signal("go");
  // Holds a reference rather than a copy, which works because the cases never outlive the locals
  // above them.
  const struct {
    const char* name;
    const WorkflowInstance& instance;
    size_t size;
  } cases[] = {
      {"no parent, empty state, no wait", plain, 48 + 8},
      {"parent and timer", timed, 48 + 8 + 16 + 8},
      {"signal", signalled, 48 + 8 + 3 + 4 + 2},
  };
  // Each case must encode to exactly the given size and decode back to an equal instance. For
  // `plain`, 48 fixed bytes plus "type" and "step" give 56.
  for (const auto& c : cases) {
    auto value = encode_instance(c.instance);
    ASSERT_TRUE(value.ok()) << c.name;
    EXPECT_EQ(value->size(), c.size) << c.name;
    auto back = decode_instance(*value);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.instance) << c.name;
  }
  // Skips the fixed part, the two strings and the 16 parent bytes to reach the timer's eight
  // bytes. A resume time of -1 must appear as eight 0xFF bytes.
  EXPECT_EQ(encode_instance(timed)->substr(48 + 8 + 16), Bytes(8, '\xFF')) << "resume_at_ms -1, little-endian last";
}

// Every broken layout must be refused with the same corrupt-record message, whatever field fails.
TEST(WorkflowCodec, DecodingRefusesEveryBrokenLayout) {
  WorkflowInstance w = instance_of(1);  // type "t", step "s"
  const Bytes plain = *encode_instance(w);  // type at 35, step at 40, state at 45, wait tag at 49; 50 bytes
  w.wait = WorkflowWait::signal("go");
  const Bytes signal = *encode_instance(w);  // name length at 50, name at 54; 56 bytes
  w.wait = WorkflowWait::timer(7);
  const Bytes timer = *encode_instance(w);
  w.wait = WorkflowWait::none();
  w.parent_id = id_of(2);
  const Bytes parent = *encode_instance(w);
  // All four base encodings must decode, so each refusal below is caused only by the one byte or
  // length that its case changes.
  ASSERT_TRUE(decode_instance(plain).ok() && decode_instance(signal).ok() && decode_instance(timer).ok() &&
              decode_instance(parent).ok());
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {
      {"34 bytes", plain.substr(0, 34)},
      {"empty", ""},
      {"format 0", with_byte_at(plain, 0, 0)},
      {"format 2", with_byte_at(plain, 0, 2)},
      {"status 5", with_byte_at(plain, 17, 5)},
      {"parent flag 2", with_byte_at(plain, 34, 2)},
      {"parent flag 1 in a value too short for the parent", with_byte_at(plain, 34, 1)},
      {"parent flag 0 before a parent's bytes", with_byte_at(parent, 34, 0)},
      {"wait tag 3", with_byte_at(plain, 49, 3)},
      {"one byte after the wait", plain + '\0'},
      {"ends before the wait tag", plain.substr(0, 49)},
      {"type length past the end", with_u32_at(plain, 35, 16)},
      {"type length at the u32 maximum", with_u32_at(plain, 35, 0xFFFFFFFF)},
      {"state length swallowing the wait tag", with_u32_at(plain, 45, 1)},
      {"last field: signal name one byte longer than the value", with_u32_at(signal, 50, 3)},
      {"last field: signal name length at the u32 maximum", with_u32_at(signal, 50, 0xFFFFFFFF)},
      {"signal name cut short", signal.substr(0, signal.size() - 1)},
      {"timer cut short", timer.substr(0, timer.size() - 1)},
  };
  // The decoder is expected to refuse each case rather than read past the value or ignore trailing
  // bytes.
  for (const auto& c : cases) {
    auto decoded = decode_instance(c.value);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message(), "workflow record is corrupt or unsupported") << c.name;
  }
}

// The value is a four-byte length of 2 followed by "ab". Only cursor 0 reads a whole field. From
// cursor 2 the length is taken from the zero bytes and "ab", which points far past the end. Cursor
// 6 has no length left to read, and 7 and SIZE_MAX start beyond the value.
TEST(WorkflowCodec, ReadBytesStaysInsideTheValue) {
  const Bytes value = Bytes("\x02\x00\x00\x00" "ab", 6);
  const struct {
    size_t cursor;
    const char* field;  // nullptr: refused
    size_t after;
  } cases[] = {{0, "ab", 6}, {2, nullptr, 2}, {6, nullptr, 6}, {7, nullptr, 7}, {SIZE_MAX, nullptr, SIZE_MAX}};
  for (const auto& c : cases) {
    size_t cursor = c.cursor;
    auto field = read_bytes(value, cursor);
    EXPECT_EQ(field.ok(), c.field != nullptr) << "cursor " << c.cursor;
    if (field.ok()) {
      EXPECT_EQ(*field, c.field);
    }
    // A refusal must leave the cursor where it was, so a caller can report the failure without
    // tracking a partial advance.
    EXPECT_EQ(cursor, c.after) << "a refusal leaves the cursor";
  }
}

// The history codec rejects the same kinds of damage as the instance codec, and the key builders
// have fixed lengths and ordering.
TEST(WorkflowCodec, HistoryEntriesAndKeys) {
  // An entry with an empty detail takes 22 bytes: the detail length sits at 18, and its four bytes
  // end the value.
  const Bytes empty = *encode_history({3, -9, 8, ""});
  ASSERT_EQ(empty.size(), 22u);
  EXPECT_EQ(*decode_history(empty), (WorkflowHistoryEntry{3, -9, 8, ""}));
  // With an eight-byte detail the value is 30 bytes long, so a stored detail length of 9 reaches
  // one byte past the end.
  const Bytes detailed = *encode_history({0, 0, 4, "12345678"});
  const struct {
    const char* name;
    Bytes value;
  } refused[] = {
      {"kind 9", with_byte_at(empty, 17, 9)},
      {"format 0", with_byte_at(empty, 0, 0)},
      {"17 bytes", empty.substr(0, 17)},
      {"21 bytes", empty.substr(0, 21)},
      {"detail length one past the value", with_u32_at(detailed, 18, 9)},
      {"detail length at the u32 maximum", with_u32_at(detailed, 18, 0xFFFFFFFF)},
      {"a byte after the detail", detailed + 'x'},
  };
  for (const auto& c : refused) {
    auto decoded = decode_history(c.value);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind, Kind::CorruptRecord) << c.name;
  }

  // The instance prefix is 17 bytes (33 minus the 16 id bytes). A history key is its 32-byte
  // prefix followed by an eight-byte sequence.
  const WorkflowId id = id_of(0xAB);
  EXPECT_EQ(instance_key(id), Bytes(kInstancePrefix) + Bytes(16, '\xAB'));
  EXPECT_EQ(instance_key(id).size(), 33u);
  EXPECT_EQ(history_prefix(id).size(), 32u);
  EXPECT_EQ(history_key(id, 7).size(), 40u);
  // Because 255 sorts before 256, the sequence bytes are big-endian, and a prefix scan returns
  // entries in numeric order.
  EXPECT_TRUE(history_key(id, 255) < history_key(id, 256)) << "sequences are big-endian in keys";
  EXPECT_TRUE(history_key(id, 0).starts_with(history_prefix(id)));
}

// ---- Checks and answers in both forms ---------------------------------------------------

class WorkflowChecks : public testing::WorkflowStore {};

// The fixture: running 1, waiting on signal "go" 2, waiting on a timer 3,
// completed 4, an undecodable record under id 5; id 6 is missing.
constexpr uint8_t R = 1, SIG = 2, TIM = 3, DONE = 4, BAD = 5, MISSING = 6;

// Runs each operation once over a Store and once inside a fresh transaction on an identical
// fixture. The test checks the answer, whether a transaction was spent, and what was staged.
TEST_F(WorkflowChecks, EveryOperationChecksInOrderAndAnswersInBothForms) {
  using StoreCall = std::function<std::string(Store&)>;
  using TxCall = std::function<std::string(Transaction&)>;
  // One operation in both forms. The two lambdas must make the same call with the same arguments
  // so that the forms can be compared.
  struct Op {
    StoreCall store;
    TxCall tx;
  };
  // Each factory captures the id and argument by value and builds both forms. Every call uses time
  // 9.
  const auto step = [](uint8_t id, Bytes s) {
    return Op{[=](Store& st) { return outcome(set_workflow_step(st, id_of(id), s, "new", 9)); },
              [=](Transaction& t) { return outcome(set_workflow_step(t, id_of(id), s, "new", 9)); }};
  };
  const auto wait_signal = [](uint8_t id, Bytes s) {
    return Op{[=](Store& st) { return outcome(wait_for_signal(st, id_of(id), s, 9)); },
              [=](Transaction& t) { return outcome(wait_for_signal(t, id_of(id), s, 9)); }};
  };
  const auto signal = [](uint8_t id, Bytes s) {
    return Op{[=](Store& st) { return outcome(signal_workflow(st, id_of(id), s, "payload", 9)); },
              [=](Transaction& t) { return outcome(signal_workflow(t, id_of(id), s, "payload", 9)); }};
  };
  const auto timer = [](uint8_t id) {
    return Op{[=](Store& st) { return outcome(wait_until(st, id_of(id), -5, 9)); },
              [=](Transaction& t) { return outcome(wait_until(t, id_of(id), -5, 9)); }};
  };
  const auto complete = [](uint8_t id) {
    return Op{[=](Store& st) { return outcome(finish_workflow(st, id_of(id), WorkflowStatus::Completed, HK::Completed, "", 9)); },
              [=](Transaction& t) { return outcome(finish_workflow(t, id_of(id), WorkflowStatus::Completed, HK::Completed, "", 9)); }};
  };
  const auto fail = [](uint8_t id) {
    return Op{[=](Store& st) { return outcome(finish_workflow(st, id_of(id), WorkflowStatus::Failed, HK::Failed, "e", 9)); },
              [=](Transaction& t) { return outcome(finish_workflow(t, id_of(id), WorkflowStatus::Failed, HK::Failed, "e", 9)); }};
  };
  const auto cancel = [](uint8_t id) {
    return Op{[=](Store& st) { return outcome(cancel_workflow(st, id_of(id), "why", 9)); },
              [=](Transaction& t) { return outcome(cancel_workflow(t, id_of(id), "why", 9)); }};
  };
  const auto create = [](Bytes type, Bytes s) {
    return Op{[=](Store& st) { return outcome(create_workflow(st, type, s, "", std::nullopt, 9)); },
              [=](Transaction& t) { return outcome(create_workflow(t, type, s, "", std::nullopt, 9)); }};
  };
  // These messages are shared by several operations, so each check is reported the same way
  // wherever it fails.
  const std::string kCorrupt = "workflow record is corrupt or unsupported";
  const std::string kMissing = "workflow was not found";
  const std::string kTerminal = "workflow is already terminal";
  // `tx` only differs for cancelling a missing id. The Store form answers false, but the
  // transaction form reports that the workflow was not found.
  const struct {
    const char* name;
    Op op;
    std::string store;
    // "Empty" means "as the Store form"; a non-empty value overrides it.
    std::string tx;  // empty: as the Store form
  } cases[] = {
      {"empty type before empty step", create("", ""), "workflow type cannot be empty", ""},
      {"empty step", create("t", ""), "workflow step cannot be empty", ""},
      {"create with empty state", create("t", "s"), "ok", ""},
      {"empty step before the read of a missing id", step(MISSING, ""), "workflow step cannot be empty", ""},
      {"empty step before the read of a corrupt record", step(BAD, ""), "workflow step cannot be empty", ""},
      {"step: corrupt", step(BAD, "s2"), kCorrupt, ""},
      {"step: missing", step(MISSING, "s2"), kMissing, ""},
      {"step: terminal", step(DONE, "s2"), kTerminal, ""},
      {"step: waiting", step(SIG, "s2"), "ok", ""},
      {"empty signal name before the read", wait_signal(MISSING, ""), "signal name cannot be empty", ""},
      {"wait for signal: corrupt", wait_signal(BAD, "a"), kCorrupt, ""},
      {"wait for signal: terminal", wait_signal(DONE, "a"), kTerminal, ""},
      {"wait for signal replaces a timer", wait_signal(TIM, "a"), "ok", ""},
      {"signal: the awaited name", signal(SIG, "go"), "true", ""},
      {"signal: another name", signal(SIG, "gone"), "false", ""},
      {"signal: an empty name matches nothing", signal(SIG, ""), "false", ""},
      {"signal: running", signal(R, "go"), "false", ""},
      {"signal: waiting on a timer", signal(TIM, "go"), "false", ""},
      {"signal: terminal", signal(DONE, "go"), "false", ""},
      {"signal: missing", signal(MISSING, "go"), kMissing, ""},
      {"signal: corrupt", signal(BAD, "go"), kCorrupt, ""},
      {"wait until: a past time", timer(R), "ok", ""},
      {"wait until: terminal", timer(DONE), kTerminal, ""},
      {"wait until: missing", timer(MISSING), kMissing, ""},
      {"complete: waiting", complete(SIG), "ok", ""},
      {"complete: terminal", complete(DONE), kTerminal, ""},
      {"fail: missing", fail(MISSING), kMissing, ""},
      {"fail: corrupt", fail(BAD), kCorrupt, ""},
      {"cancel: waiting", cancel(TIM), "true", ""},
      {"cancel: terminal", cancel(DONE), "false", ""},
      {"cancel: missing", cancel(MISSING), "false", kMissing},
      {"cancel: corrupt", cancel(BAD), kCorrupt, ""},
  };
  // Rebuilds the fixture described above from scratch before each form, so that no write from an
  // earlier case or form can leak into the next.
  const auto setup = [&] {
    fresh();
    put_instance(instance_of(R));
    WorkflowInstance w = instance_of(SIG);
    w.status = WorkflowStatus::Waiting;
    w.wait = WorkflowWait::signal("go");
    put_instance(w);
    w = instance_of(TIM);
    w.status = WorkflowStatus::Waiting;
    w.wait = WorkflowWait::timer(50);
    put_instance(w);
    w = instance_of(DONE);
    w.status = WorkflowStatus::Completed;
    put_instance(w);
    raw_put(instance_key(id_of(BAD)), "bad");
  };
  for (const auto& c : cases) {
    setup();
    const auto before = workflow_pairs(store());
    // The transaction counter shows whether the Store form began and committed a transaction.
    const uint64_t next_tx = store().next_tx_id();
    EXPECT_EQ(c.op.store(store()), c.store) << c.name;
    // Only "ok" and "true" write. A "false" answer, such as an unmatched signal or cancelling a
    // terminal workflow, writes nothing.
    const bool wrote = c.store == "ok" || c.store == "true";
    // A refusal or a no-op must be decided before any transaction begins, so the counter moves by
    // exactly one or not at all.
    EXPECT_EQ(store().next_tx_id(), next_tx + (wrote ? 1 : 0)) << c.name << ": a refusal begins no transaction";
    if (!wrote) {
      EXPECT_EQ(workflow_pairs(store()), before) << c.name;
    }

    setup();
    auto tx = store().begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(c.op.tx(*tx), c.tx.empty() ? c.store : c.tx) << c.name << " (transaction)";
    // A write stages exactly two operations: the instance record and one history entry. Anything
    // else stages nothing.
    EXPECT_EQ(tx->operations().size(), wrote ? 2u : 0u) << c.name << ": the instance and one entry, or nothing";
  }
}

// ---- What transitions write ------------------------------------------------------------

// Drives one instance through every transition, over `store` or inside `tx`
// (the other is null), and gives its id.
WorkflowId lifecycle(Store* store, Transaction* tx) {
  // Sends each call to whichever of `store` or `tx` is set, so that the same sequence runs
  // unchanged in both forms.
  const auto on = [&](auto&& f) { return store ? f(*store) : f(*tx); };
  auto made = on([](auto& x) { return create_workflow(x, "type", "first", "", id_of(0x70), 10); });
  EXPECT_TRUE(made.ok());
  // Falls back to a default id when creation fails, so that the remaining expectations still run
  // and report their own failures.
  const WorkflowId id = made.ok() ? *made : WorkflowId{};
  EXPECT_EQ(on([&](auto& x) { return outcome(set_workflow_step(x, id, "second", "state-1", 11)); }), "ok");
  EXPECT_EQ(on([&](auto& x) { return outcome(wait_for_signal(x, id, "A", 12)); }), "ok");
  EXPECT_EQ(on([&](auto& x) { return outcome(wait_for_signal(x, id, "B", 13)); }), "ok");
  // The wait for "A" was replaced by a wait for "B", so signalling "A" answers false and adds no
  // history entry.
  EXPECT_EQ(on([&](auto& x) { return outcome(signal_workflow(x, id, "A", "lost", 14)); }), "false");
  EXPECT_EQ(on([&](auto& x) { return outcome(signal_workflow(x, id, "B", "payload", 15)); }), "true");
  EXPECT_EQ(on([&](auto& x) { return outcome(wait_until(x, id, 5000, 16)); }), "ok");
  EXPECT_EQ(on([&](auto& x) { return outcome(set_workflow_step(x, id, "third", "state-2", 17)); }), "ok");
  EXPECT_EQ(on([&](auto& x) { return outcome(cancel_workflow(x, id, "reason", 18)); }), "true");
  // A second cancel finds the workflow terminal. It answers false and writes nothing, which is why
  // the history ends at sequence 7.
  EXPECT_EQ(on([&](auto& x) { return outcome(cancel_workflow(x, id, "again", 19)); }), "false");
  return id;
}

// Both forms leave the same instance and the same numbered history.
TEST_F(WorkflowChecks, TransitionsWriteTheirRowAndNumberTheHistoryInBothForms) {
  const WorkflowId over_store = lifecycle(&store(), nullptr);
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  // The same lifecycle runs inside one uncommitted transaction, so every step must read the
  // instance and history that earlier steps staged.
  const WorkflowId in_tx = lifecycle(nullptr, &*tx);
  // Before the commit, the final status is only visible by reading through the transaction itself.
  EXPECT_EQ(workflow_instance(*tx, in_tx)->status, WorkflowStatus::Cancelled) << "read through the transaction";
  ASSERT_TRUE(tx->commit().ok());

  const WorkflowInstance a = stored(over_store);
  EXPECT_EQ(a.workflow_type, "type");
  EXPECT_EQ(a.status, WorkflowStatus::Cancelled);
  EXPECT_EQ(a.current_step, "third");
  EXPECT_EQ(a.state, "state-2") << "cancel keeps the state";
  EXPECT_EQ(a.parent_id, id_of(0x70));
  EXPECT_EQ(a.wait, WorkflowWait::none());
  EXPECT_EQ(a.created_at_ms, 10);
  EXPECT_EQ(a.updated_at_ms, 18);
  WorkflowInstance b = stored(in_tx);
  // The two ids differ, so `b` takes `a`'s id before the whole records are compared.
  b.id = a.id;
  EXPECT_EQ(b, a);
  // A timer's history detail is its resume time as eight little-endian bytes.
  Bytes timer_detail;
  put_i64_le(timer_detail, 5000);
  // Entries are numbered 0 to 7 without gaps: the lost signal at 14 and the repeated cancel at 19
  // add none. The kinds used are 0 create, 1 step, 2 wait for signal, 3 signal delivered, 4 timer
  // and 8 cancel.
  const std::vector<WorkflowHistoryEntry> want = {
      {0, 10, 0, ""}, {1, 11, 1, "second"},     {2, 12, 2, "A"},     {3, 13, 2, "B"},
      {4, 15, 3, "B"}, {5, 16, 4, timer_detail}, {6, 17, 1, "third"}, {7, 18, 8, "reason"},
  };
  EXPECT_EQ(history_of(over_store), want);
  EXPECT_EQ(history_of(in_tx), want);
}

// The check runs for both terminal statuses. Finishing replaces the state, clears the wait, and
// refuses a second finish.
TEST_F(WorkflowChecks, FinishingReplacesTheStateAndStaysFinal) {
  for (const auto& [status, kind] : {std::pair{WorkflowStatus::Completed, HK::Completed},
                                     std::pair{WorkflowStatus::Failed, HK::Failed}}) {
    fresh();
    WorkflowInstance w = instance_of(1);
    w.state = "old";
    w.status = WorkflowStatus::Waiting;
    w.wait = WorkflowWait::timer(3);
    // Stores the instance with three history entries already present, so the finish entry must
    // take sequence 3.
    put_instance(w, 3);
    ASSERT_TRUE(finish_workflow(store(), w.id, status, kind, "final", 20).ok());
    const WorkflowInstance done = stored(w.id);
    EXPECT_EQ(done.status, status);
    EXPECT_EQ(done.state, "final");
    EXPECT_EQ(done.wait, WorkflowWait::none());
    EXPECT_EQ(history_of(w.id).back(), (WorkflowHistoryEntry{3, 20, static_cast<uint8_t>(kind), "final"}));
    // A finished workflow refuses another finish with AlreadyTerminal, and the record must be left
    // exactly as the first finish wrote it.
    EXPECT_EQ(finish_workflow(store(), w.id, status, kind, "x", 21).error().kind, Kind::AlreadyTerminal);
    EXPECT_EQ(stored(w.id), done);
  }
}

// ---- History numbering ----------------------------------------------------------------

TEST_F(WorkflowChecks, TransactionFormsNumberAfterCommittedAndStagedEntries) {
  // Five committed entries mean the next sequence is 5.
  put_instance(instance_of(1), 5);  // entries 0..4
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  // Numbering continues after the committed entries and then after the staged ones: 5 for "a" and
  // 6 for "b".
  ASSERT_TRUE(set_workflow_step(*tx, id_of(1), "a", "", 1).ok());
  ASSERT_TRUE(set_workflow_step(*tx, id_of(1), "b", "", 2).ok());
  // A child created inside the same transaction, with `id_of(1)` as its parent, starts its own
  // history at 0.
  auto made = create_workflow(*tx, "t", "s", "", id_of(1), 3);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(wait_for_signal(*tx, *made, "go", 4).ok());
  // The signal matches a wait that exists only in this transaction's staged writes, and it
  // delivers "data" as the new state.
  EXPECT_TRUE(*signal_workflow(*tx, *made, "go", "data", 5)) << "a wait staged in the same transaction";
  // The Store itself still has no record for the child until the commit.
  EXPECT_EQ(get_workflow(store(), *made)->has_value(), false) << "nothing visible before the commit";
  ASSERT_TRUE(tx->commit().ok());
  const auto h = history_of(id_of(1));
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[5], (WorkflowHistoryEntry{5, 1, 1, "a"}));
  EXPECT_EQ(h[6], (WorkflowHistoryEntry{6, 2, 1, "b"}));
  EXPECT_EQ(history_of(*made), (std::vector<WorkflowHistoryEntry>{{0, 3, 0, ""}, {1, 4, 2, "go"}, {2, 5, 3, "go"}}));
  EXPECT_EQ(stored(*made).state, "data");
  EXPECT_EQ(stored(*made).status, WorkflowStatus::Running);

  // Only the greatest key decides: a gap is never filled.
  raw_delete(history_key(id_of(1), 6));
  // A planted entry at 40 leaves a gap from 6 to 39. The next write must use 41, one past the
  // greatest key, and must not fill the gap.
  raw_put(history_key(id_of(1), 40), *encode_history({40, 0, 1, ""}));
  ASSERT_TRUE(set_workflow_step(store(), id_of(1), "c", "", 9).ok());
  EXPECT_EQ(history_of(id_of(1)).back().sequence, 41u);

  // A transaction that completes twice fails on the second, before it writes.
  auto twice = store().begin();
  ASSERT_TRUE(twice.ok());
  ASSERT_TRUE(finish_workflow(*twice, id_of(1), WorkflowStatus::Completed, HK::Completed, "", 10).ok());
  EXPECT_EQ(finish_workflow(*twice, id_of(1), WorkflowStatus::Completed, HK::Completed, "", 11).error().kind,
            Kind::AlreadyTerminal);
  EXPECT_EQ(twice->operations().size(), 2u);
}

// A last history key that cannot give a next sequence makes every writing operation fail before it
// reads further or begins a transaction.
TEST_F(WorkflowChecks, BadHistoryKeysAreRefusedBeforeAnyTransactionBegins) {
  const WorkflowId id = id_of(1);
  const struct {
    const char* name;
    Bytes last_key;
    Kind kind;
  } cases[] = {
      {"39-byte key", history_prefix(id) + Bytes(7, '\x01'), Kind::CorruptRecord},
      {"41-byte key", history_prefix(id) + Bytes(9, '\x01'), Kind::CorruptRecord},
      {"the u64 maximum", history_key(id, UINT64_MAX), Kind::HistoryExhausted},
  };
  for (const auto& c : cases) {
    fresh();
    put_instance(instance_of(1));
    raw_put(c.last_key, "x");
    const auto before = workflow_pairs(store());
    const uint64_t next_tx = store().next_tx_id();
    // Both a wait and a cancel must fail. Cancel is refused here too, even though it answers false
    // on terminal workflows.
    EXPECT_EQ(wait_until(store(), id, 1, 1).error().kind, c.kind) << c.name;
    EXPECT_EQ(cancel_workflow(store(), id, "", 1).error().kind, c.kind) << c.name;
    EXPECT_EQ(store().next_tx_id(), next_tx) << c.name;
    EXPECT_EQ(workflow_pairs(store()), before) << c.name;
    auto tx = store().begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(wait_until(*tx, id, 1, 1).error().kind, c.kind) << c.name;
    // The transaction form must also stage nothing when it is refused.
    EXPECT_TRUE(tx->operations().empty()) << c.name;
  }
  fresh();
  // An id that never existed has an empty history rather than an error. The bad entry that follows
  // turns that into a corrupt-record error.
  EXPECT_TRUE(workflow_history(store(), id_of(9))->empty()) << "an id that never existed";
  raw_put(history_key(id_of(9), 0), "bad");
  EXPECT_EQ(workflow_history(store(), id_of(9)).error().kind, Kind::CorruptRecord);
}

// ---- Engine failures ------------------------------------------------------------------

TEST_F(WorkflowChecks, EngineRefusalsLeaveInstanceAndHistoryAsTheyWere) {
  // Reopens with a 4,096-byte limit on the namespace, so that a 5,000-byte field cannot fit and
  // the engine refuses the commit.
  storage::StoreOptions options;
  options.namespace_max_bytes = 4096;
  reopen(options);
  auto id = create_workflow(store(), "t", "s", "", std::nullopt, 1);
  ASSERT_TRUE(id.ok());
  const auto before = workflow_pairs(store());
  const Bytes large(5000, 'x');
  const struct {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"step", [&] { return outcome(set_workflow_step(store(), *id, "s", large, 2)); }},
      {"wait", [&] { return outcome(wait_for_signal(store(), *id, large, 2)); }},
      {"complete", [&] { return outcome(finish_workflow(store(), *id, WorkflowStatus::Completed, HK::Completed, large, 2)); }},
      {"create", [&] { return outcome(create_workflow(store(), "t", "s", large, std::nullopt, 2)); }},
  };
  // Every call must fail with the engine's error passed through, and both the instance and the
  // history must be left unchanged.
  for (const auto& c : cases) {
    const std::string got = c.call();
    EXPECT_TRUE(got.starts_with("store error: ")) << c.name << ": " << got;
    EXPECT_EQ(workflow_pairs(store()), before) << c.name;
  }
}

// Sweeps three instances whose timers are due, with room for only one wake. The first wake
// commits, the second fails, and the sweep stops there without reaching the third.
TEST_F(WorkflowChecks, ResumeStopsAtTheFirstFailureKeepingEarlierWakes) {
  for (uint8_t b : {1, 2, 3}) {
    WorkflowInstance w = instance_of(b);
    w.status = WorkflowStatus::Waiting;
    w.wait = WorkflowWait::timer(5);
    w.state = Bytes(2000, 's');  // the workflow namespace outweighs the change records'
    put_instance(w);
  }
  // Counts the sizes of the values only, which sets how much the limit allows beyond what is
  // already stored.
  uint64_t wf_bytes = 0;
  for (const auto& [k, v] : workflow_pairs(store())) wf_bytes += v.size();
  storage::StoreOptions options;
  // Each wake adds a 22-byte entry and drops the 8 timer bytes: room for one.
  options.namespace_max_bytes = wf_bytes + 20;
  reopen(options);
  // Wakes the workflows due at time 5. The error returned must be the store's own error.
  auto swept = resume_due_workflows(store(), 5, 10);
  ASSERT_FALSE(swept.ok());
  EXPECT_EQ(swept.error().kind, Kind::Store) << swept.error().message();
  // The first instance is Running again and has its wake entry (kind 5 at time 5, sequence 1).
  EXPECT_EQ(stored(id_of(1)).status, WorkflowStatus::Running);
  EXPECT_EQ(history_of(id_of(1)).back(), (WorkflowHistoryEntry{1, 5, 5, ""}));
  // The later instances keep their timer wait and their single entry, showing that the sweep does
  // not roll back earlier wakes or attempt later ones.
  for (uint8_t b : {2, 3}) {
    EXPECT_EQ(stored(id_of(b)).status, WorkflowStatus::Waiting);
    EXPECT_EQ(history_of(id_of(b)).size(), 1u);
  }
}

}  // namespace
}  // namespace orvane::workflow
