#include "jobs/job_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <tuple>

namespace orvane::jobs {
namespace {

bool deadline_passed(const JobSummary& s, int64_t now_ms) { return s.deadline_ms && *s.deadline_ms <= now_ms; }

// When a claim starts to dead-letter an open job with a deadline: a leased job
// only once its lease has ended too.
int64_t due_at(const JobSummary& s) {
  return s.state == JobState::Leased ? std::max(*s.deadline_ms, s.lease_until_ms) : *s.deadline_ms;
}

}  // namespace

bool JobIndex::ReadyOrder::operator()(const Record* a, const Record* b) const {
  const JobSummary& x = a->second;
  const JobSummary& y = b->second;
  if (x.priority != y.priority) return x.priority > y.priority;
  if (x.available_at_ms != y.available_at_ms) return x.available_at_ms < y.available_at_ms;
  return a->first < b->first;
}

bool JobIndex::LeaseOrder::operator()(const Record* a, const Record* b) const {
  return std::tie(a->second.lease_until_ms, a->first) < std::tie(b->second.lease_until_ms, b->first);
}

bool JobIndex::DueOrder::operator()(const Record* a, const Record* b) const {
  const int64_t x = due_at(a->second);
  const int64_t y = due_at(b->second);
  return x != y ? x < y : a->first < b->first;
}

bool JobIndex::ListOrder::operator()(const Record* a, const Record* b) const {
  const JobSummary& x = a->second;
  const JobSummary& y = b->second;
  if (x.available_at_ms != y.available_at_ms) return x.available_at_ms < y.available_at_ms;
  if (const int c = std::memcmp(x.id.data(), y.id.data(), x.id.size()); c != 0) return c < 0;
  return a->first < b->first;
}

JobIndex::JobIndex(const storage::Store& store) : DerivedIndex(Bytes(kJobPrefix)) {
  // The walk comes in key order, so every record and undecodable key goes in
  // at the end of its map or set; the other orders are filled by link_all.
  std::vector<const Record*> records;
  store.walk_prefix(kJobPrefix, false, [&](BytesView key, BytesView value) {
    std::optional<JobSummary> s = summarize(value);
    if (!s) {
      undecodable_.emplace_hint(undecodable_.end(), key);
      return true;
    }
    records.push_back(&*jobs_.emplace_hint(jobs_.end(), Bytes(key), std::move(*s)));
    return true;
  });
  link_all(records);
}

void JobIndex::on_commit(std::span<const storage::CommittedChange> changes) noexcept {
  try {
    for (const storage::CommittedChange& change : changes) {
      remove(change.key);
      if (change.value) add(change.key, *change.value);
    }
  } catch (...) {
    // Out of memory part way: the next user builds the index again.
    mark_stale();
  }
}

std::optional<JobSummary> JobIndex::summarize(BytesView value) {
  auto job = decode_job(value);
  if (!job.ok()) return std::nullopt;
  DurableJob& j = job.value();
  JobSummary s;
  s.id = j.id;
  s.state = j.state;
  s.priority = j.priority;
  s.available_at_ms = j.available_at_ms;
  s.lease_until_ms = j.lease_until_ms;
  s.deadline_ms = j.deadline_ms;
  if (is_open(j.state)) {
    s.handler = std::move(j.handler);
    s.idempotency_key = std::move(j.idempotency_key);
  }
  return s;
}

void JobIndex::add(BytesView key, BytesView value) {
  std::optional<JobSummary> s = summarize(value);
  if (!s) {
    undecodable_.emplace(key);
    return;
  }
  auto [it, inserted] = jobs_.emplace(Bytes(key), std::move(*s));
  if (inserted) link(&*it);
}

void JobIndex::remove(BytesView key) {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) {
    if (auto bad = undecodable_.find(key); bad != undecodable_.end()) undecodable_.erase(bad);
    return;
  }
  unlink(&*it);
  jobs_.erase(it);
}

void JobIndex::link(const Record* r) {
  const JobSummary& s = r->second;
  listing_.insert(r);
  ++counts_[static_cast<size_t>(s.state)];
  if (!is_open(s.state)) return;
  auto bucket = by_handler_.find(s.handler);
  if (bucket == by_handler_.end()) bucket = by_handler_.emplace(s.handler, Bucket{}).first;
  for (Bucket* b : {&all_, &bucket->second}) {
    if (s.state == JobState::Ready) b->ready.insert(r);
    else b->leased.insert(r);
    if (s.deadline_ms) b->due.insert(r);
  }
  if (s.idempotency_key) {
    auto holders = by_key_.find(*s.idempotency_key);
    if (holders == by_key_.end()) holders = by_key_.emplace(*s.idempotency_key, RecordSet{}).first;
    holders->second.insert(r);
  }
}

namespace {

// A signed value as an unsigned key of the same order.
uint64_t as_key(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// Reorders `ranks` stably by key_of(rank), ascending. A radix sort over the
// bytes in which the keys differ (a few for times close together), so that an
// order of n records costs a few linear passes instead of n log n comparisons.
// key_of is called once per rank, in the order `ranks` had.
template <class KeyOf>
void stable_sort_by(std::vector<size_t>& ranks, KeyOf&& key_of) {
  if (ranks.size() < 2) return;
  std::vector<std::pair<uint64_t, size_t>> items(ranks.size());
  uint64_t differ = 0;
  bool sorted = true;
  for (size_t i = 0; i < ranks.size(); ++i) {
    items[i] = {key_of(ranks[i]), ranks[i]};
    differ |= items[i].first ^ items[0].first;
    if (i > 0 && items[i].first < items[i - 1].first) sorted = false;
  }
  if (sorted) return;
  std::vector<std::pair<uint64_t, size_t>> spare(items.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    std::array<size_t, 257> start{};
    for (const auto& item : items) ++start[((item.first >> shift) & 0xFF) + 1];
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (const auto& item : items) spare[start[(item.first >> shift) & 0xFF]++] = item;
    items.swap(spare);
  }
  for (size_t i = 0; i < ranks.size(); ++i) ranks[i] = items[i].second;
}

// Calls visit(rank) for the records of `ranks`, in that order. The order takes
// the records (map nodes laid out in key order) far apart, and a set that takes
// one compares it, down to its key, with the one before: both are fetched
// some steps ahead.
template <class F>
void for_each_ranked(const std::vector<size_t>& ranks, const std::vector<const JobIndex::Record*>& records,
                     F&& visit) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (i + 2 * kAhead < ranks.size()) __builtin_prefetch(records[ranks[i + 2 * kAhead]]);
    if (i + kAhead < ranks.size()) __builtin_prefetch(records[ranks[i + kAhead]]->first.data());
    visit(ranks[i]);
  }
}

}  // namespace

void JobIndex::link_all(const std::vector<const Record*>& records) {
  static_assert(kJobIdSize == 16);
  const size_t n = records.size();
  // Each order is a list of ranks (positions in the walk, so in key order),
  // sorted stably by its fields from the last to the first: ties keep key
  // order, which every order takes as its last field. A set checks each hint,
  // so an order laid out wrong would cost time, never change what it holds.
  std::vector<size_t> listing;
  std::vector<size_t> ready;
  std::vector<size_t> leased;
  std::vector<size_t> due;
  // The priorities of ready records by rank, as keys that put the highest
  // first: read again after the ready order was moved by availability.
  std::vector<uint32_t> descending_priority(n);
  bool ids_ascend = true;
  // The handler bucket of each open record, by rank.
  std::vector<Bucket*> buckets(n, nullptr);
  // The open records that carry an idempotency key.
  std::vector<std::pair<BytesView, size_t>> keyed;
  listing.reserve(n);
  for (size_t rank = 0; rank < n; ++rank) {
    const JobSummary& s = records[rank]->second;
    ++counts_[static_cast<size_t>(s.state)];
    listing.push_back(rank);
    if (rank > 0 && std::memcmp(s.id.data(), records[rank - 1]->second.id.data(), s.id.size()) < 0) ids_ascend = false;
    if (!is_open(s.state)) continue;
    auto bucket = by_handler_.find(s.handler);
    if (bucket == by_handler_.end()) bucket = by_handler_.emplace(s.handler, Bucket{}).first;
    buckets[rank] = &bucket->second;
    if (s.state == JobState::Ready) {
      ready.push_back(rank);
      descending_priority[rank] = static_cast<uint32_t>(int64_t{INT32_MAX} - s.priority);
    } else {
      leased.push_back(rank);
    }
    if (s.deadline_ms) due.push_back(rank);
    if (s.idempotency_key) keyed.emplace_back(*s.idempotency_key, rank);
  }
  // The fields are read from the records; a first pass reads them in key
  // order, the order they lie in memory.
  const auto summary = [&](size_t rank) -> const JobSummary& { return records[rank]->second; };
  const auto available = [&](size_t rank) { return as_key(summary(rank).available_at_ms); };
  // (available_at_ms, id, key); the walk gives key order, which is id order
  // whenever each value holds the id of its key.
  if (!ids_ascend) {
    stable_sort_by(listing, [&](size_t rank) { return get_u64_be(summary(rank).id.data() + 8); });
    stable_sort_by(listing, [&](size_t rank) { return get_u64_be(summary(rank).id.data()); });
  }
  stable_sort_by(listing, available);
  stable_sort_by(ready, available);
  stable_sort_by(ready, [&](size_t rank) { return uint64_t{descending_priority[rank]}; });
  stable_sort_by(leased, [&](size_t rank) { return as_key(summary(rank).lease_until_ms); });
  stable_sort_by(due, [&](size_t rank) { return as_key(due_at(summary(rank))); });

  for_each_ranked(listing, records, [&](size_t rank) { listing_.emplace_hint(listing_.end(), records[rank]); });
  // A handler's records are a subsequence of all records in the same order,
  // so they too go in at the end of their bucket's sets.
  const auto fill = [&](const std::vector<size_t>& sorted, auto member) {
    for_each_ranked(sorted, records, [&](size_t rank) {
      for (Bucket* b : {&all_, buckets[rank]}) {
        auto& set = b->*member;
        set.emplace_hint(set.end(), records[rank]);
      }
    });
  };
  fill(ready, &Bucket::ready);
  fill(leased, &Bucket::leased);
  fill(due, &Bucket::due);
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, rank] : keyed) {
    if (by_key_.empty() || BytesView(std::prev(by_key_.end())->first) != key) {
      by_key_.emplace_hint(by_key_.end(), Bytes(key), RecordSet{});
    }
    RecordSet& holders = std::prev(by_key_.end())->second;
    holders.emplace_hint(holders.end(), records[rank]);
  }
}

void JobIndex::unlink(const Record* r) {
  const JobSummary& s = r->second;
  listing_.erase(r);
  --counts_[static_cast<size_t>(s.state)];
  if (!is_open(s.state)) return;
  auto bucket = by_handler_.find(s.handler);
  for (Bucket* b : {&all_, &bucket->second}) {
    b->ready.erase(r);
    b->leased.erase(r);
    if (s.deadline_ms) b->due.erase(r);
  }
  if (bucket->second.empty()) by_handler_.erase(bucket);
  if (s.idempotency_key) {
    auto holders = by_key_.find(*s.idempotency_key);
    holders->second.erase(r);
    if (holders->second.empty()) by_key_.erase(holders);
  }
}

void JobIndex::plan_bucket(const Bucket& bucket, int64_t now_ms, ClaimPlan& plan) {
  for (const Record* r : bucket.due) {
    if (due_at(r->second) > now_ms) break;
    plan.dead.push_back(r);
  }
  const ReadyOrder better;
  const auto consider = [&](const Record* r) {
    if (plan.chosen == nullptr || better(r, plan.chosen)) plan.chosen = r;
  };
  // Within one priority the first available job is the best of that priority;
  // a priority whose first job is not yet available has none, so the walk seeks
  // to the next lower priority.
  auto it = bucket.ready.begin();
  while (it != bucket.ready.end()) {
    const JobSummary& s = (*it)->second;
    if (s.available_at_ms > now_ms) {
      it = bucket.ready.lower_bound(PriorityBelow{s.priority});
    } else if (deadline_passed(s, now_ms)) {
      ++it;  // dead-lettered above
    } else {
      consider(*it);
      break;
    }
  }
  for (const Record* r : bucket.leased) {
    if (r->second.lease_until_ms > now_ms) break;
    if (!deadline_passed(r->second, now_ms)) consider(r);
  }
}

JobIndex::ClaimPlan JobIndex::plan_claim(int64_t now_ms, const std::vector<Bytes>& handlers) const {
  ClaimPlan plan;
  if (handlers.empty()) {
    plan_bucket(all_, now_ms, plan);
    return plan;
  }
  std::vector<BytesView> names(handlers.begin(), handlers.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (BytesView name : names) {
    if (auto bucket = by_handler_.find(name); bucket != by_handler_.end()) plan_bucket(bucket->second, now_ms, plan);
  }
  std::sort(plan.dead.begin(), plan.dead.end(), KeyOrder{});
  return plan;
}

std::vector<const JobIndex::Record*> JobIndex::expired_leases(int64_t now_ms) const {
  std::vector<const Record*> out;
  for (const Record* r : all_.leased) {
    if (r->second.lease_until_ms > now_ms) break;
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), KeyOrder{});
  return out;
}

const JobIndex::RecordSet* JobIndex::holding_key(BytesView key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &it->second;
}

JobStats JobIndex::stats() const {
  JobStats s;
  s.ready = counts_[static_cast<size_t>(JobState::Ready)];
  s.leased = counts_[static_cast<size_t>(JobState::Leased)];
  s.completed = counts_[static_cast<size_t>(JobState::Completed)];
  s.dead = counts_[static_cast<size_t>(JobState::Dead)];
  s.cancelled = counts_[static_cast<size_t>(JobState::Cancelled)];
  s.total = jobs_.size();
  return s;
}

void StagedJobIndex::catch_up(const storage::Transaction& tx) {
  const std::vector<storage::Operation>& ops = tx.operations();
  for (; seen_ < ops.size(); ++seen_) {
    const storage::Operation& op = ops[seen_];
    if (!starts_with(op.key, kJobPrefix)) continue;
    take(op.key, op.kind == storage::Operation::Kind::Put ? std::optional<BytesView>(op.value) : std::nullopt);
  }
}

void StagedJobIndex::take(BytesView key, std::optional<BytesView> value) {
  // Where `key` is or would be in holds_: one search serves the removal of
  // what it held and the insertion of what it holds.
  auto held = holds_.lower_bound(key);
  if (held != holds_.end() && held->first == key) {
    holders_.erase(held->second);
    held = holds_.erase(held);
  } else if (!undecodable_.empty()) {
    undecodable_.erase(key);
  }
  if (!value) return;
  auto job = decode_job(*value);
  if (!job.ok()) {
    undecodable_.insert(key);
    return;
  }
  if (!is_open(job->state) || !job->idempotency_key) return;
  auto holder = holders_.emplace(std::move(*job->idempotency_key), key).first;
  try {
    holds_.emplace_hint(held, key, holder);
  } catch (...) {
    holders_.erase(holder);
    throw;
  }
}

}  // namespace orvane::jobs
