#pragma once
// The engine handle of one open store file (Store) and its write transaction
// (Transaction). A store is a 64-byte header followed by an append-only log of
// checksummed records; opening replays the log into an ordered in-memory map
// and a change log of its own for the change records (see change_log.h), and
// every read is answered from those two.
//
// Domains include this header alone (with the derived/ ones): it brings what
// they name besides Store and Transaction (Durability, StoreMetrics, the
// Operation a transaction lists, the internal key prefix). Everything else the
// engine shares within itself is in engine_internal.h and the lower layers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "storage/base/durability.h"
#include "storage/base/errors.h"
#include "storage/base/metrics.h"
#include "storage/log/header.h"
#include "storage/memory/change_log.h"
#include "storage/memory/kvmap.h"
#include "storage/memory/operation.h"
#include "storage/memory/quota.h"
#include "storage/memory/read_value.h"

namespace orvane::storage {

struct StoreOptions {
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> namespace_max_bytes;
  bool repair_torn_tail = true;
  Durability durability = Durability::Data;
};

using KeyValue = std::pair<Bytes, Bytes>;
// A range-walk visitor: receives each pair in order and returns false to stop.
using PairVisitor = std::function<bool(BytesView key, BytesView value)>;

struct VerifyReport {
  StoreHeader header;
  uint64_t file_bytes = 0;
  uint64_t valid_bytes = 0;
  uint64_t records = 0;
  uint64_t committed_transactions = 0;
  uint64_t pending_transactions = 0;
  uint64_t keys = 0;
};

// ReservedKey for an internal key.
EngineStatus ensure_user_key(BytesView key);
// "user", or "internal:" and the domain word of an internal key (lossy UTF-8).
std::string namespace_for_key(BytesView key);
// 1 for 0, high_water + 1 otherwise; CounterExhausted for the u64 maximum.
EngineResult<uint64_t> next_counter(uint64_t high_water);

// Process-wide counters, shared by every store of the process and never reset.
std::atomic<uint64_t>& lock_contentions();
std::atomic<uint64_t>& object_reads();
std::atomic<uint64_t>& object_bytes_read();

class Transaction;
class DerivedIndex;
struct CommittedChange;
// One operation of a batch applied to the map (see batch_apply.h).
struct BatchItem;

class Store {
 public:
  // Opens or creates the store file at `path` under the single-writer rule and
  // replays its log. The store stays open until the returned object is dropped.
  static EngineResult<std::unique_ptr<Store>> open_with_options(const std::string& path, const StoreOptions& options);
  static EngineResult<std::unique_ptr<Store>> open(const std::string& path);
  // Checks the file at `path` without becoming its writer; changes nothing.
  static EngineResult<VerifyReport> verify(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Begins a write transaction with change capture on (or off). The transaction
  // holds this store exclusively until it is committed or dropped.
  EngineResult<Transaction> begin();
  EngineResult<Transaction> begin_without_cdc();

  // One-shot writes, each in a transaction of its own with change capture on.
  EngineStatus put(BytesView key, BytesView value);
  EngineStatus delete_key(BytesView key);
  EngineStatus put_internal(BytesView key, BytesView value);
  EngineStatus delete_internal(BytesView key);

  // Syncs the file as the durability mode says.
  EngineStatus flush();
  // Copies the store file byte for byte to `destination`; gives the bytes copied.
  EngineResult<uint64_t> backup_to(const std::string& destination);

  // Reads the committed value of `key`, or nothing when the key is absent. A
  // value of the general map is a view of its bytes, valid until the next
  // commit of this store; a record the change log holds is rebuilt and owned
  // by the result, valid for as long as the result lives.
  std::optional<ReadValue> get(BytesView key) const;
  bool contains_key(BytesView key) const;
  // Copies of every committed pair whose key begins with `prefix`, in key order.
  std::vector<KeyValue> scan_prefix(BytesView prefix) const;
  // Visits the committed pairs with keys in [lo, hi) in ascending order, or
  // descending when `reverse` is set. There is no upper bound when `hi` is
  // nullopt (or an empty string, which could bound nothing).
  void walk(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const;
  // Visits the committed pairs under `prefix` in key order (reverse: descending).
  void walk_prefix(BytesView prefix, bool reverse, const PairVisitor& visit) const;
  // The general map (every committed pair but those of the change log).
  const KvMap& map() const { return state_; }
  const ChangeLog& changes() const { return changes_; }
  // The number of committed keys.
  size_t key_count() const { return state_.size() + changes_.size(); }

  const StoreOptions& options() const { return options_; }
  const std::string& path() const { return path_; }
  const StoreHeader& header() const { return header_; }
  StoreMetrics& metrics() { return metrics_; }
  const StoreMetrics& metrics() const { return metrics_; }
  uint64_t next_tx_id() const { return next_tx_id_; }
  uint64_t next_sequence() const;
  // The open file descriptor of the store file (locked exclusively).
  int fd() const { return fd_; }
  // Succeeds only in the process that opened this store. A child of fork
  // shares the opener's open file and lock, so in any other process every
  // write, flush and maintenance copy is refused with this Io error ("store
  // was opened by another process"), reads of the map go on, and dropping the
  // store just closes the inherited descriptor.
  EngineStatus ensure_opener_process() const;
  // Whether a commit left the map short of a transaction that its file holds
  // (it could not get the memory to apply it whole): the map must not be read
  // or copied, nor written on, until the store is closed and opened again,
  // which replays the file. Every transaction is refused from then on, and so
  // is every maintenance copy, with MustReopen; the binding refuses reads.
  bool must_reopen() const;
  // MustReopen when must_reopen() holds.
  EngineStatus ensure_applied() const;

  // Appends one record of `kind` for `tx_id` through the store's log writer
  // (see log_writer.h); see Transaction for when records are written. Exposed
  // for the compaction copy and tests. Records are gathered in memory and
  // reach the file in large writes: at the latest with the next commit record,
  // at Store::flush, or when the transaction that appended them is dropped; a
  // failed operating-system write is reported by the append that writes the
  // gathered records.
  EngineStatus append(uint8_t kind, uint64_t tx_id, BytesView payload);

  // The derived indexes kept current by every commit (see storage/derived.h):
  // the one installed under `tag`, or null; install replaces any index under
  // `tag` and gives the new one.
  DerivedIndex* find_derived(const void* tag) const;
  DerivedIndex& install_derived(const void* tag, std::unique_ptr<DerivedIndex> index);

 private:
  friend class Transaction;
  struct Impl;
  Store() = default;
  // Whether the calling process opened this store (see ensure_opener_process).
  bool in_opener_process() const;

  StoreOptions options_;
  std::string path_;
  std::string canonical_path_;
  StoreHeader header_{};
  KvMap state_;
  ChangeLog changes_;
  uint64_t next_tx_id_ = 1;
  StoreMetrics metrics_;
  int fd_ = -1;
  // The process that opened the store (see ensure_opener_process).
  int opener_process_ = 0;
  // Engine-private bookkeeping (the log writer, namespace sums and the like).
  std::unique_ptr<Impl> impl_;
};

// State that a domain keeps beside one open transaction, such as its own index
// of what the transaction staged. The transaction owns it and drops it when it
// commits, fails or is dropped; the engine knows nothing of what it holds.
class TransactionAttachment {
 public:
  TransactionAttachment() = default;
  virtual ~TransactionAttachment() = default;
  TransactionAttachment(const TransactionAttachment&) = delete;
  TransactionAttachment& operator=(const TransactionAttachment&) = delete;
};

// One write transaction over an exclusively borrowed Store. Each put or delete is
// appended as a record at once (gathered in memory and written in large pieces,
// at the latest with the commit record, see Store::append); the transaction
// takes effect only through commit.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  uint64_t tx_id() const { return tx_id_; }
  bool cdc_enabled() const { return cdc_enabled_; }
  bool finished() const { return finished_; }
  Store& store() { return *store_; }
  const Store& store() const { return *store_; }
  const std::vector<Operation>& operations() const { return operations_; }

  // The user put: ReservedKey for an internal key, then as put_internal.
  EngineStatus put(BytesView key, BytesView value);
  EngineStatus put_internal(BytesView key, BytesView value);
  EngineStatus delete_internal(BytesView key);
  // Makes room ahead for `writes` more puts and deletes (and, with change
  // capture on, for the change record the commit adds for each), so that the
  // lists of a large batch of writes grow once. Best effort: short of memory,
  // the lists grow as the writes come. `payload_bytes`, the key and value
  // bytes of those writes, lays in their entry memory in one step as well
  // (see KvMap::reserve_entries); what they leave unused goes back when the
  // transaction ends.
  void reserve(size_t writes, size_t payload_bytes = 0) noexcept;
  // Stages change records, checks quotas, appends the commit record, syncs and
  // applies the operations to the map. The transaction is finished afterwards,
  // whatever the outcome. Short of memory before the commit record it fails
  // with OutOfMemory, leaving nothing; in the rare case that the map cannot be
  // brought to the whole transaction after the record, it fails with
  // OutOfMemory too, telling that the transaction is in the file, and the
  // store must be reopened (see Store::must_reopen). It never returns success
  // with part of the transaction applied.
  EngineStatus commit();

  // The value `key` has inside this transaction: that of its last write here
  // (nothing after a delete), or else the committed value as Store::get gives
  // it. A view of this transaction's own write stays valid until it writes
  // the same key again or finishes; a view of a committed value, until it
  // finishes (the store's map changes only by its commit); a rebuilt change
  // record is owned by the result.
  std::optional<ReadValue> get_internal(BytesView key) const;
  // Copies of the pairs under `prefix` as this transaction sees them, in key order.
  std::vector<KeyValue> scan_prefix_internal(BytesView prefix) const;
  // Range walk over the merged view, as Store::walk.
  void walk_internal(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const;
  void walk_prefix_internal(BytesView prefix, bool reverse, const PairVisitor& visit) const;
  // Visits this transaction's own writes to keys under `prefix`, the newest
  // write of each key once, in key order: the value of a put, or nothing for a
  // delete. Committed pairs are not visited. Stops when `visit` returns false.
  void walk_own_prefix(BytesView prefix,
                       const std::function<bool(BytesView key, std::optional<BytesView> value)>& visit) const;

  // The attachment kept under `tag`, or null; attach replaces any attachment
  // under `tag` and gives the new one. Attachments go when the transaction
  // finishes (see TransactionAttachment).
  TransactionAttachment* find_attachment(const void* tag) const;
  TransactionAttachment& attach(const void* tag, std::unique_ptr<TransactionAttachment> attachment);

 private:
  friend class Store;
  struct Index;
  Transaction(Store* store, uint64_t tx_id, bool cdc);
  // Brings the key index up to date with the operation list and gives it.
  const Index& index() const;
  // Drops the operations, the entries still held for them and the index.
  void discard();
  // Sends the records of an unfinished transaction to the file and returns
  // its entries to the map, as it is dropped.
  void release();
  EngineStatus check_namespace_quota() const;
  // Applies the operations of a transaction whose commit record is durable:
  // operations [0, log_from) to the map, in the order `order` plans (list
  // order when empty), then the rest to the change log. What it must have is
  // reserved by commit; the tree's nodes may be short, and the map is then
  // ordered again from its hash index at the end. False when the map still
  // could not be brought to the whole transaction: it may then hold part of
  // it, or not be ordered (see Store::must_reopen).
  bool apply_committed(const std::vector<BatchItem>& order, size_t log_from) noexcept;
  // Gathers into `out` the final state of every key this transaction wrote
  // that a derived index follows, once per key in key order (before the
  // commit record, as it allocates; `picked` is scratch space), and delivers
  // them to the indexes after the apply step.
  void observed_changes(std::vector<size_t>& picked, std::vector<CommittedChange>& out) const;
  void route_changes(const std::vector<CommittedChange>& changes) noexcept;
  EngineStatus append_operation(Operation::Kind kind, BytesView key, BytesView value);

  Store* store_ = nullptr;
  uint64_t tx_id_ = 0;
  bool cdc_enabled_ = true;
  bool finished_ = false;
  std::vector<Operation> operations_;
  // The map entry holding each operation's key and value (made by the store's
  // map, never moving); a commit hands the entries of puts over to the map.
  std::vector<KvMap::Entry*> held_;
  // Key -> index of the key's last operation, for reads of own writes.
  mutable std::unique_ptr<Index> index_;
  std::vector<std::pair<const void*, std::unique_ptr<TransactionAttachment>>> attachments_;
};

// The attachment of type T of `tx`, made with T() on first use. T derives from
// TransactionAttachment.
template <class T>
T& transaction_attachment(Transaction& tx) {
  static const char tag = 0;
  if (TransactionAttachment* found = tx.find_attachment(&tag)) return static_cast<T&>(*found);
  return static_cast<T&>(tx.attach(&tag, std::make_unique<T>()));
}

}  // namespace orvane::storage
