// Write transactions: staging operations as log records, commit (change
// capture, quotas, the commit record, sync, apply) and the reads that see a
// transaction's own writes.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "storage/base/platform.h"
#include "storage/engine/cdc.h"
#include "storage/engine/engine_internal.h"
#include "storage/log/log.h"
#include "storage/memory/batch_apply.h"
#include "storage/memory/committed_cursor.h"

namespace orvane::storage {

namespace {
constexpr u128 kU64Limit = static_cast<u128>(UINT64_MAX);
}  // namespace

// The key index of a transaction: each key it wrote -> its last operation. The
// keys are views of the operations' bytes, which never move.
struct Transaction::Index {
  struct Entry {
    size_t op = 0;
    bool is_put = false;
  };
  std::map<BytesView, Entry> by_key;
  size_t indexed = 0;  // operations [0, indexed) are in by_key
};

Transaction::Transaction(Store* store, uint64_t tx_id, bool cdc) : store_(store), tx_id_(tx_id), cdc_enabled_(cdc) {
  operations_.swap(store->impl_->spare_operations);
  held_.swap(store->impl_->spare_held);
}

Transaction::Transaction(Transaction&& o) noexcept
    : store_(std::exchange(o.store_, nullptr)),
      tx_id_(o.tx_id_),
      cdc_enabled_(o.cdc_enabled_),
      finished_(o.finished_),
      operations_(std::move(o.operations_)),
      held_(std::move(o.held_)),
      index_(std::move(o.index_)),
      attachments_(std::move(o.attachments_)) {
  o.operations_.clear();
  o.held_.clear();
  o.attachments_.clear();
}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::exchange(o.store_, nullptr);
    tx_id_ = o.tx_id_;
    cdc_enabled_ = o.cdc_enabled_;
    finished_ = o.finished_;
    operations_ = std::move(o.operations_);
    held_ = std::move(o.held_);
    index_ = std::move(o.index_);
    attachments_ = std::move(o.attachments_);
    o.operations_.clear();
    o.held_.clear();
    o.attachments_.clear();
  }
  return *this;
}

Transaction::~Transaction() { release(); }

void Transaction::release() {
  // A dropped transaction's records still go to the file, uncommitted, as if
  // each had been written when it was made, and its entries go back to the
  // map. A finished transaction has given everything back already (and may
  // outlive its store).
  if (store_ != nullptr && !finished_) {
    // Nobody hears of a failed cut here: the store refuses the next write.
    (void)store_->impl_->log.abandon_uncommitted();
    discard();
  }
}

const Transaction::Index& Transaction::index() const {
  if (!index_) index_ = std::make_unique<Index>();
  Index& ix = *index_;
  for (; ix.indexed < operations_.size(); ++ix.indexed) {
    const Operation& op = operations_[ix.indexed];
    Index::Entry& e = ix.by_key[op.key];
    e.op = ix.indexed;
    e.is_put = op.kind == Operation::Kind::Put;
  }
  return ix;
}

void Transaction::discard() {
  index_.reset();
  attachments_.clear();
  if (store_ != nullptr) {
    for (KvMap::Entry* e : held_) {
      if (e != nullptr) store_->state_.drop_entry(e);
    }
  }
  held_.clear();
  operations_.clear();
  // Entry memory laid in for this transaction and not reached goes back.
  if (store_ != nullptr) store_->state_.release_entry_reserve();
  if (store_ != nullptr && operations_.capacity() <= kSpareListMax && held_.capacity() <= kSpareListMax) {
    Store::Impl& im = *store_->impl_;
    if (im.spare_operations.capacity() < operations_.capacity()) im.spare_operations.swap(operations_);
    if (im.spare_held.capacity() < held_.capacity()) im.spare_held.swap(held_);
  }
  std::vector<Operation>().swap(operations_);
  std::vector<KvMap::Entry*>().swap(held_);
}

namespace {

// Makes room for one more element, doubling the capacity as push_back would.
template <class T>
void grow_for_one(std::vector<T>& list) {
  if (list.size() == list.capacity()) list.reserve(list.empty() ? 16 : list.capacity() * 2);
}

// The unused room of a list reserved for a large batch, which the batch
// writes first as the list fills (see advise_batch_pages).
template <class T>
void advise_list_pages(std::vector<T>& list) {
  advise_batch_pages(list.data() + list.size(), list.data() + list.capacity());
}

}  // namespace

EngineStatus Transaction::append_operation(Operation::Kind kind, BytesView key, BytesView value) {
  if (finished_) return err(EngineError::of(EngineError::Kind::TransactionFinished));
  if (static_cast<uint64_t>(key.size()) > kU32Max) return err(EngineError::of(EngineError::Kind::KeyTooLarge));
  char key_len[4];
  store_le(key_len, static_cast<uint32_t>(key.size()));
  LogWriter& log = store_->impl_->log;
  if (kind == Operation::Kind::Put) {
    ORVANE_TRY(log.append(static_cast<uint8_t>(RecordKind::Put), tx_id_, BytesView(key_len, 4), key, value,
                          store_->metrics_));
  } else {
    value = {};
    ORVANE_TRY(log.append(static_cast<uint8_t>(RecordKind::Delete), tx_id_, BytesView(key_len, 4), key, {},
                          store_->metrics_));
  }
  // Room in both lists first: once the entry is made, nothing may fail and
  // leave it owned by no one. An allocation failure here propagates, and the
  // transaction is then dropped, which cuts the appended record off.
  grow_for_one(operations_);
  grow_for_one(held_);
  // `key` and `value` may be views of earlier operations' bytes: those never
  // move, so copying from them is safe.
  KvMap::Entry* e = store_->state_.make_entry(key, value);
  Operation op;
  op.kind = kind;
  op.key = e->key();
  op.value = e->value();
  operations_.push_back(std::move(op));
  held_.push_back(e);
  return {};
}

EngineStatus Transaction::put(BytesView key, BytesView value) {
  ORVANE_TRY(ensure_user_key(key));
  return put_internal(key, value);
}

EngineStatus Transaction::put_internal(BytesView key, BytesView value) {
  return append_operation(Operation::Kind::Put, key, value);
}

EngineStatus Transaction::delete_internal(BytesView key) { return append_operation(Operation::Kind::Delete, key, {}); }

void Transaction::reserve(size_t writes, size_t payload_bytes) noexcept {
  if (finished_) return;
  const size_t per_write = cdc_enabled_ ? 2 : 1;
  if (writes > (SIZE_MAX / sizeof(Operation) - operations_.size()) / per_write) return;
  const size_t total = operations_.size() + writes * per_write;
  try {
    operations_.reserve(total);
    held_.reserve(total);
  } catch (...) {
    // The lists grow as the writes come.
  }
  advise_list_pages(operations_);
  advise_list_pages(held_);
  // Short of memory, the entries come slab by slab.
  if (payload_bytes != 0) (void)store_->state_.reserve_entries(writes, payload_bytes);
}

EngineStatus Transaction::check_namespace_quota() const {
  const Store& s = *store_;
  const uint64_t limit = *s.options_.namespace_max_bytes;
  if (s.impl_->namespace_bytes.any_overflow()) return err(EngineError::of(EngineError::Kind::NamespaceQuotaOverflow));

  // Final value bytes of every namespace this transaction touches: the
  // committed sum, less the committed values of its keys, plus their new
  // values. Checking the final sums makes the outcome independent of the
  // order in which the keys are visited.
  struct Delta {
    u128 removed = 0;
    u128 added = 0;
  };
  std::map<std::string, Delta, std::less<>> deltas;
  std::vector<std::string> order;  // namespaces by their first key, in key order
  const Index& ix = index();
  for (const auto& [key, entry] : ix.by_key) {
    std::string name = namespace_for_key(key);
    auto [it, inserted] = deltas.try_emplace(name);
    if (inserted) order.push_back(name);
    if (auto old = s.get(key)) it->second.removed += old->size();
    if (entry.is_put) it->second.added += operations_[entry.op].value.size();
  }
  for (const std::string& name : order) {
    const Delta& d = deltas.find(name)->second;
    const u128 base = s.impl_->namespace_bytes.sum_of(name);
    const u128 kept = base >= d.removed ? base - d.removed : 0;
    const u128 total = kept + d.added;
    if (total > kU64Limit) return err(EngineError::of(EngineError::Kind::NamespaceQuotaOverflow));
    if (total > limit) {
      EngineError e = EngineError::of(EngineError::Kind::NamespaceQuotaExceeded);
      e.text = name;
      e.a = limit;
      return err(std::move(e));
    }
  }
  return {};
}

EngineStatus Transaction::commit() {
  Store& s = *store_;
  if (finished_) {
    StoreMetrics::add(s.metrics_.commit_errors, 1);
    return err(EngineError::of(EngineError::Kind::TransactionFinished));
  }
  Store::Impl& im = *s.impl_;
  // Where this transaction's own records end. Its records reach the file in
  // one write with the commit record; when that write fails at one of its own
  // puts or deletes, the failure is the operation's, as if it had been written
  // on its own, and not one of the commit.
  LogWriter& log = im.log;
  const uint64_t own_records_end = log.records_end();
  log.forget_failed_record();
  auto fail = [&](EngineError e) -> EngineStatus {
    if (log.failed_record_at() >= own_records_end) StoreMetrics::add(s.metrics_.commit_errors, 1);
    // Nothing of a transaction without a commit record stays in the file. When
    // its records cannot be cut off, the store refuses writes from now on: the
    // failure is that I/O error, not what stopped the commit, which may have
    // promised that the store goes on working.
    if (auto cut = log.abandon_uncommitted(); !cut) e = std::move(cut).error();
    finished_ = true;
    discard();
    return err(std::move(e));
  };

  const uint64_t t0 = platform::monotonic_ns();
  if (cdc_enabled_) {
    auto staged = cdc::stage_changes(*this);
    if (!staged) return fail(std::move(staged).error());
  }
  if (s.options_.namespace_max_bytes) {
    auto checked = check_namespace_quota();
    if (!checked) return fail(std::move(checked).error());
  }

  // Everything applying the operations needs is allocated now, before the
  // commit record: once that is written the map and the change log must take
  // the whole transaction. The change records that end the list go to the
  // change log when it takes them; the other operations go to the map, each
  // by its index, shifted left, with a delete marked in the low bit.
  const size_t count = operations_.size();
  const auto prepare = [&](size_t i) {
    const uint64_t ref = (static_cast<uint64_t>(i) << 1) | (operations_[i].kind == Operation::Kind::Put ? 0 : 1);
    return std::pair<BytesView, uint64_t>(operations_[i].key, ref);
  };
  NamespaceBytes& sums = im.namespace_bytes;
  std::vector<BatchItem> order;
  std::vector<CommittedChange>& observed = im.observed;
  observed.clear();
  size_t log_bytes = 0;
  const size_t log_from = s.changes_.takeable_tail(
      count,
      [&](size_t i) {
        const Operation& op = operations_[i];
        return std::tuple<bool, BytesView, BytesView>(op.kind == Operation::Kind::Put, op.key, op.value);
      },
      log_bytes);
  try {
    size_t puts = 0;
    for (size_t i = 0; i < count; ++i) {
      const Operation& op = operations_[i];
      if (op.kind == Operation::Kind::Put) {
        if (i < log_from) ++puts;
        sums.prepare(op.key);
      }
    }
    s.state_.reserve_inserts(puts);
    s.changes_.reserve(count - log_from, log_bytes);
    order = plan_batch(s.state_, log_from, prepare);
    if (!im.derived.empty()) observed_changes(im.observed_picked, observed);
  } catch (const std::bad_alloc&) {
    return fail(EngineError::out_of_memory());
  }

  auto appended = s.append(static_cast<uint8_t>(RecordKind::Commit), tx_id_, {});
  if (!appended) return fail(std::move(appended).error());

  // Relaxed durability syncs nothing: its sync takes no measurable time, and
  // the clock is not read for it.
  const bool syncs = s.options_.durability != Durability::Relaxed;
  const uint64_t t1 = syncs ? platform::monotonic_ns() : 0;
  auto synced = log.sync(s.options_.durability);
  if (!synced) {
    // The commit record is in the file but may not be durable; the map is left
    // as it was, and the writer refuses every later write (no write may build
    // on this uncertain state).
    return fail(std::move(synced).error());
  }
  const uint64_t sync_us = syncs ? elapsed_us(t1, platform::monotonic_ns()) : 0;

  const bool applied = apply_committed(order, log_from);
  if (applied) {
    // The entries the changes view are the map's now (the last put of each
    // key) or still held by this transaction (deletes) until discard.
    route_changes(observed);
  } else {
    // The map could not be brought to the whole transaction, which the file
    // holds: no read or copy may see the map from now on, nor any write build
    // on it, until a reopen replays the file.
    log.refuse_writes();
    im.must_reopen = true;
    im.mark_derived_stale();
  }
  // The changes view entries that the next commit may free.
  observed.clear();
  if (observed.capacity() > kSpareListMax) std::vector<CommittedChange>().swap(observed);

  const uint64_t commit_us = elapsed_us(t0, platform::monotonic_ns());
  StoreMetrics& m = s.metrics_;
  StoreMetrics::add(m.commit_latency_total_us, commit_us);
  StoreMetrics::raise_max(m.commit_latency_max_us, commit_us);
  StoreMetrics::add(m.fsync_latency_total_us, sync_us);
  StoreMetrics::raise_max(m.fsync_latency_max_us, sync_us);
  finished_ = true;
  discard();
  if (!applied) return err(EngineError::out_of_memory_after_commit());
  return {};
}

void Transaction::observed_changes(std::vector<size_t>& picked, std::vector<CommittedChange>& out) const {
  const Store::Impl& im = *store_->impl_;
  picked.clear();
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (!im.may_be_derived(operations_[i].key)) continue;
    const BytesView key = operations_[i].key;
    const bool followed = std::any_of(im.derived.begin(), im.derived.end(),
                                      [&](const auto& d) { return starts_with(key, d.second->prefix()); });
    if (followed) picked.push_back(i);
  }
  // Key order, and within one key the last operation decides. Operations that
  // come in key order already (the change records of a large commit) are not
  // sorted again.
  const auto by_key = [&](size_t a, size_t b) { return operations_[a].key < operations_[b].key; };
  if (!std::is_sorted(picked.begin(), picked.end(), by_key)) std::stable_sort(picked.begin(), picked.end(), by_key);
  out.clear();
  out.reserve(picked.size());
  for (size_t n = 0; n < picked.size(); ++n) {
    const Operation& op = operations_[picked[n]];
    if (n + 1 < picked.size() && operations_[picked[n + 1]].key == op.key) continue;
    CommittedChange c;
    c.key = op.key;
    if (op.kind == Operation::Kind::Put) c.value = op.value;
    c.existed = store_->contains_key(op.key);
    out.push_back(c);
  }
  if (picked.capacity() > kSpareListMax) std::vector<size_t>().swap(picked);
}

void Transaction::route_changes(const std::vector<CommittedChange>& changes) noexcept {
  if (changes.empty()) return;
  for (auto& d : store_->impl_->derived) {
    DerivedIndex& index = *d.second;
    const Bytes& prefix = index.prefix();
    auto first = std::lower_bound(changes.begin(), changes.end(), BytesView(prefix),
                                  [](const CommittedChange& c, BytesView p) { return c.key < p; });
    auto last = first;
    while (last != changes.end() && starts_with(last->key, prefix)) ++last;
    if (first != last && !index.stale()) index.on_commit(std::span<const CommittedChange>(&*first, last - first));
  }
}

bool Transaction::apply_committed(const std::vector<BatchItem>& order, size_t log_from) noexcept {
  Store& s = *store_;
  KvMap& map = s.state_;
  NamespaceBytes& sums = s.impl_->namespace_bytes;
  ChangeLog& changes = s.changes_;
  // The tree may still need memory (a split beyond the stock of nodes, a long
  // separator). A map operation that cannot have it leaves the map as it was;
  // the map then drops its tree and takes that operation and the rest through
  // its hash index alone, whose room commit reserved, and is ordered again
  // once all are in.
  const auto unordered_if_short = [&map](auto step) {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      map.begin_load();
      return step();
    }
  };
  bool whole = true;
  try {
    // Puts hand their entries to the map, each slot cleared as the map takes
    // its entry; a delete's entry held only its key. The visits in key order
    // read only the held list and the entries. A change key reaching the map
    // leaves the change log first, so that it lies in one place only.
    apply_planned(
        s.state_, log_from, order,
        [&](size_t i) {
          const uint64_t ref =
              (static_cast<uint64_t>(i) << 1) | (operations_[i].kind == Operation::Kind::Put ? 0 : 1);
          return std::pair<BytesView, uint64_t>(operations_[i].key, ref);
        },
        [&](uint64_t ref) { __builtin_prefetch(&held_[ref >> 1]); },
        [&](uint64_t ref) { __builtin_prefetch(held_[ref >> 1]); },
        [&](uint64_t ref, uint32_t code) {
          KvMap::Entry*& slot = held_[ref >> 1];
          KvMap::Entry* e = slot;
          const BytesView key = e->key();
          const bool is_put = (ref & 1) == 0;
          if (!changes.empty() && ChangeLog::well_formed(key)) {
            if (auto old = changes.erase(key)) sums.sub(key, *old);
          }
          if (is_put) {
            const size_t size = static_cast<size_t>(e->value_size());
            changes.note_outside(key);
            auto old = unordered_if_short([&] { return map.put_entry(e, code); });
            slot = nullptr;
            if (old) sums.sub(key, *old);
            sums.add(key, size);
          } else {
            if (auto old = unordered_if_short([&] { return map.erase(key, code); })) sums.sub(key, *old);
          }
        });
  } catch (...) {
    whole = false;
  }
  if (whole) {
    // The change records: their entries stay held (what the derived indexes
    // are told views them) and go back with the rest at discard.
    for (size_t i = log_from; i < operations_.size(); ++i) {
      const Operation& op = operations_[i];
      changes.append(op.key, op.value);
      sums.add(op.key, op.value.size());
    }
    if (map.loading()) {
      try {
        map.finish_load();
      } catch (...) {
        whole = false;  // every pair is in, but the map cannot be walked in order
      }
    }
  }
  // Room that overwritten and deleted keys left unused, and spare nodes the
  // batch did not need, go back; keeping them when that cannot be done costs
  // only memory.
  changes.trim();
  try {
    map.trim();
  } catch (...) {
  }
  return whole;
}

std::optional<ReadValue> Transaction::get_internal(BytesView key) const {
  if (!operations_.empty()) {
    const Index& ix = index();
    auto it = ix.by_key.find(key);
    if (it != ix.by_key.end()) {
      const Index::Entry& e = it->second;
      if (!e.is_put) return std::nullopt;
      return ReadValue::viewing(operations_[e.op].value);
    }
  }
  return store_->get(key);
}

void Transaction::walk_internal(BytesView lo, const std::optional<Bytes>& hi, bool reverse,
                                const PairVisitor& visit) const {
  if (operations_.empty()) {
    store_->walk(lo, hi, reverse, visit);
    return;
  }
  const bool unbounded = hi_unbounded(hi);
  if (!unbounded && BytesView(*hi) <= lo) return;
  const Index& ix = index();
  const KvMap& map = store_->state_;
  const ChangeLog& changes = store_->changes_;
  const bool with_log = range_meets_change_log(changes, lo, hi);
  const auto value_of = [&](const Index::Entry& e) { return operations_[e.op].value; };

  if (!reverse) {
    ForwardCursor a(map, changes, lo, with_log);
    auto b = ix.by_key.lower_bound(lo);
    const auto in_range = [&](BytesView k) { return unbounded || k < BytesView(*hi); };
    for (;;) {
      const bool has_a = a.valid() && in_range(a.key());
      const bool has_b = b != ix.by_key.end() && in_range(b->first);
      if (!has_a && !has_b) return;
      if (has_b && (!has_a || b->first <= a.key())) {
        if (has_a && a.key() == b->first) a.step();  // the transaction's write hides the committed pair
        const Index::Entry& e = b->second;
        if (e.is_put && !visit(b->first, value_of(e))) return;
        ++b;
      } else {
        if (!visit(a.key(), a.value())) return;
        a.step();
      }
    }
  }

  // Descending: the committed cursor starts at the last pair below the range's
  // end, the index cursor just past it and steps back.
  ReverseCursor a(map, changes, unbounded ? std::nullopt : std::optional<BytesView>(*hi), with_log);
  auto b = unbounded ? ix.by_key.end() : ix.by_key.lower_bound(*hi);
  for (;;) {
    const bool has_a = a.valid() && a.key() >= lo;
    const bool has_b = b != ix.by_key.begin() && BytesView(std::prev(b)->first) >= lo;
    if (!has_a && !has_b) return;
    if (has_b && (!has_a || std::prev(b)->first >= a.key())) {
      --b;
      if (has_a && a.key() == b->first) a.step();
      const Index::Entry& e = b->second;
      if (e.is_put && !visit(b->first, value_of(e))) return;
    } else {
      if (!visit(a.key(), a.value())) return;
      a.step();
    }
  }
}

void Transaction::walk_prefix_internal(BytesView prefix, bool reverse, const PairVisitor& visit) const {
  walk_internal(prefix, prefix_upper_bound(prefix), reverse, visit);
}

void Transaction::walk_own_prefix(
    BytesView prefix, const std::function<bool(BytesView key, std::optional<BytesView> value)>& visit) const {
  if (operations_.empty()) return;
  const Index& ix = index();
  const std::optional<Bytes> hi = prefix_upper_bound(prefix);
  for (auto it = ix.by_key.lower_bound(prefix); it != ix.by_key.end(); ++it) {
    if (!hi_unbounded(hi) && it->first >= BytesView(*hi)) return;
    std::optional<BytesView> value;
    if (it->second.is_put) value = operations_[it->second.op].value;
    if (!visit(it->first, value)) return;
  }
}

TransactionAttachment* Transaction::find_attachment(const void* tag) const {
  for (const auto& a : attachments_) {
    if (a.first == tag) return a.second.get();
  }
  return nullptr;
}

TransactionAttachment& Transaction::attach(const void* tag, std::unique_ptr<TransactionAttachment> attachment) {
  TransactionAttachment& out = *attachment;
  auto found =
      std::find_if(attachments_.begin(), attachments_.end(), [&](const auto& a) { return a.first == tag; });
  if (found != attachments_.end()) {
    found->second = std::move(attachment);
  } else {
    attachments_.emplace_back(tag, std::move(attachment));
  }
  return out;
}

std::vector<KeyValue> Transaction::scan_prefix_internal(BytesView prefix) const {
  return copied_pairs([&](const PairVisitor& visit) { walk_prefix_internal(prefix, false, visit); });
}

}  // namespace orvane::storage
