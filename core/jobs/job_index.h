#pragma once
// The in-memory index of the committed job records (a storage::DerivedIndex on
// kJobPrefix; nothing of it is stored), and its twin for the job records an
// open transaction has staged itself (StagedJobIndex).
//
// It answers the questions that would otherwise decode every job record: which
// job a claim takes and which it dead-letters, which leases a sweep releases,
// which open job holds an idempotency key, the listing order and the counts by
// state. Each answer is the one a walk of all records in ascending key order
// would give; records are identified by their store key, and "lower id" below
// always means the lower key, which is the order of such a walk. Values under
// the prefix that do not decode are kept as undecodable keys, so that every
// caller can fail exactly where that walk would have met one.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "jobs/jobs.h"
#include "storage/derived/derived.h"
#include "storage/engine/engine.h"

namespace orvane::jobs {

// What the index keeps of one decodable record. The handler and idempotency key
// are kept only while the job is ready or leased, the states that use them.
struct JobSummary {
  JobId id{};
  JobState state = JobState::Ready;
  int32_t priority = 0;
  int64_t available_at_ms = 0;
  int64_t lease_until_ms = 0;
  std::optional<int64_t> deadline_ms;
  Bytes handler;
  std::optional<Bytes> idempotency_key;
};

class JobIndex final : public storage::DerivedIndex {
 public:
  // A record: its store key and summary. Pointers stay valid until a commit
  // writes that key.
  using Record = std::pair<const Bytes, JobSummary>;

  struct KeyOrder {
    bool operator()(const Record* a, const Record* b) const { return a->first < b->first; }
  };
  using RecordSet = std::set<const Record*, KeyOrder>;

  explicit JobIndex(const storage::Store& store);
  void on_commit(std::span<const storage::CommittedChange> changes) noexcept override;

  // The keys under the prefix whose values do not decode, in key order.
  const std::set<Bytes, std::less<>>& undecodable() const { return undecodable_; }

  // What a claim at now_ms for `handlers` (every handler when empty) does:
  // the ready or expired-lease jobs of those handlers whose deadline has passed,
  // in key order, and the job it chooses among the others, if any.
  struct ClaimPlan {
    std::vector<const Record*> dead;
    const Record* chosen = nullptr;
  };
  ClaimPlan plan_claim(int64_t now_ms, const std::vector<Bytes>& handlers) const;

  // The leased jobs whose lease ended by now_ms, in key order.
  std::vector<const Record*> expired_leases(int64_t now_ms) const;

  // The ready or leased jobs that carry idempotency key `key`, in key order
  // (nullptr when there are none).
  const RecordSet* holding_key(BytesView key) const;

  // Calls visit(record) for every record in (available_at_ms, id) order.
  template <class F>
  void for_each_listed(F&& visit) const {
    for (const Record* r : listing_) visit(*r);
  }

  JobStats stats() const;

 private:
  // Priority descending, then available_at_ms, then key: the best first. A
  // PriorityBelow probe sits before every record of a lower priority.
  struct PriorityBelow {
    int32_t priority;
  };
  struct ReadyOrder {
    using is_transparent = void;
    bool operator()(const Record* a, const Record* b) const;
    bool operator()(const Record* a, PriorityBelow p) const { return a->second.priority >= p.priority; }
    bool operator()(PriorityBelow p, const Record* b) const { return b->second.priority < p.priority; }
  };
  struct LeaseOrder {
    bool operator()(const Record* a, const Record* b) const;
  };
  // By the time from which a claim dead-letters the job: its deadline while
  // ready, the later of deadline and lease end while leased.
  struct DueOrder {
    bool operator()(const Record* a, const Record* b) const;
  };
  struct ListOrder {
    bool operator()(const Record* a, const Record* b) const;
  };

  // The open (ready or leased) jobs of one handler, or of all handlers.
  struct Bucket {
    std::set<const Record*, ReadyOrder> ready;
    std::set<const Record*, LeaseOrder> leased;
    std::set<const Record*, DueOrder> due;  // only jobs with a deadline
    bool empty() const { return ready.empty() && leased.empty(); }
  };

  // What the index keeps of a stored value, or nothing when it does not decode.
  static std::optional<JobSummary> summarize(BytesView value);
  void add(BytesView key, BytesView value);
  void remove(BytesView key);
  void link(const Record* r);
  // Links `records`, in key order and none linked yet, as link would one by
  // one, in time linear in their number: each order is laid out by stable
  // radix passes over copied fields and its set filled from its end.
  void link_all(const std::vector<const Record*>& records);
  void unlink(const Record* r);
  // Adds the dead-letters and the best candidate of one bucket to `plan`.
  static void plan_bucket(const Bucket& bucket, int64_t now_ms, ClaimPlan& plan);

  std::map<Bytes, JobSummary, std::less<>> jobs_;
  std::set<Bytes, std::less<>> undecodable_;
  Bucket all_;
  std::map<Bytes, Bucket, std::less<>> by_handler_;
  std::map<Bytes, RecordSet, std::less<>> by_key_;
  std::set<const Record*, ListOrder> listing_;
  std::array<uint64_t, kJobStateCount> counts_{};
};

// What the latest write of each key under kJobPrefix by one open transaction
// holds, as far as an idempotency lookup needs it: the keys whose staged value
// is a ready or leased job carrying a given idempotency key, and the keys whose
// staged value does not decode. Every write under the prefix counts, whoever
// made it, and a later write of a key replaces what an earlier one held (a
// delete holds nothing). It lives as an attachment of the transaction
// (storage::transaction_attachment), so it goes with it; the keys it lists are
// views of the transaction's operations, which live as long as it does.
class StagedJobIndex final : public storage::TransactionAttachment {
 public:
  // An idempotency key and a staged key whose value holds it.
  using Holder = std::pair<Bytes, BytesView>;
  // By idempotency key, then staged key; a lone idempotency key finds its holders.
  struct HolderOrder {
    using is_transparent = void;
    bool operator()(const Holder& a, const Holder& b) const { return a < b; }
    bool operator()(const Holder& a, BytesView key) const { return BytesView(a.first) < key; }
    bool operator()(BytesView key, const Holder& b) const { return key < BytesView(b.first); }
  };
  using HolderSet = std::set<Holder, HolderOrder>;

  // Takes in the operations `tx` staged since the last call, so that each
  // operation is read once over the life of the transaction.
  void catch_up(const storage::Transaction& tx);

  // The holders of idempotency key `key`, in staged key order.
  std::pair<HolderSet::const_iterator, HolderSet::const_iterator> holding_key(BytesView key) const {
    return holders_.equal_range(key);
  }
  // The staged keys whose values do not decode, in key order.
  const std::set<BytesView>& undecodable() const { return undecodable_; }

 private:
  // Forgets what the latest write of `key` held, then records what `value`
  // holds (nothing for a delete).
  void take(BytesView key, std::optional<BytesView> value);

  size_t seen_ = 0;  // operations [0, seen_) are taken in
  HolderSet holders_;
  // Each staged key in holders_ -> its entry there.
  std::map<BytesView, HolderSet::iterator> holds_;
  std::set<BytesView> undecodable_;
};

}  // namespace orvane::jobs
