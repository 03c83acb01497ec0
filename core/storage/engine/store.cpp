// The store: opening under the single-writer rule, reads of the committed
// map, verify and backup. Records reach the log through the store's log
// writer (see log_writer.h).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "common/utf8.h"
#include "storage/base/platform.h"
#include "storage/engine/cdc.h"
#include "storage/engine/engine_internal.h"
#include "storage/engine/tx_keyed_records.h"
#include "storage/log/log.h"
#include "storage/log/recovery.h"
#include "storage/memory/committed_cursor.h"

namespace orvane::storage {

namespace {

// The process-wide set of canonical paths of the stores open for writing.
struct OpenWriters {
  std::mutex mutex;
  std::set<std::string> paths;
};

OpenWriters& open_writers() {
  static OpenWriters* writers = new OpenWriters();  // never destroyed: stores may outlive static teardown
  return *writers;
}

// A path's entry in the set of open writers; removes it when dropped unless
// released to a Store, which removes it itself last thing on close.
class WriterGuard {
 public:
  static EngineResult<WriterGuard> acquire(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return err(EngineError::from_errno(canonical.error()));
    OpenWriters& w = open_writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.paths.insert(canonical.value()).second) {
      lock_contentions().fetch_add(1);
      return err(EngineError::of(EngineError::Kind::AlreadyOpen));
    }
    return WriterGuard(std::move(canonical.value()));
  }
  WriterGuard(WriterGuard&& o) noexcept : path_(std::move(o.path_)), held_(o.held_) { o.held_ = false; }
  WriterGuard& operator=(WriterGuard&&) = delete;
  ~WriterGuard() {
    if (held_) remove(path_);
  }
  std::string release() {
    held_ = false;
    return std::move(path_);
  }
  static void remove(const std::string& path) {
    OpenWriters& w = open_writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.paths.erase(path);
  }

 private:
  explicit WriterGuard(std::string path) : path_(std::move(path)), held_(true) {}
  std::string path_;
  bool held_;
};

// Closes a descriptor on every early return.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { platform::close_file(fd_); }
  int release() { return std::exchange(fd_, -1); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The operating system would read a path only up to its first NUL byte,
// silently naming another file; such a path is refused before any file call.
EngineStatus check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err(EngineError::io("path contains an interior NUL byte", EINVAL));
  return {};
}

}  // namespace
std::atomic<uint64_t>& lock_contentions() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}
std::atomic<uint64_t>& object_reads() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}
std::atomic<uint64_t>& object_bytes_read() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

EngineStatus ensure_user_key(BytesView key) {
  if (is_internal_key(key)) return err(EngineError::of(EngineError::Kind::ReservedKey));
  return {};
}

std::string namespace_for_key(BytesView key) {
  if (!is_internal_key(key)) return "user";
  return "internal:" + utf8_lossy(domain_word(key));
}

EngineResult<uint64_t> next_counter(uint64_t high_water) {
  if (high_water == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  return high_water + 1;
}

DerivedIndex* Store::find_derived(const void* tag) const {
  for (const auto& d : impl_->derived) {
    if (d.first == tag) return d.second.get();
  }
  return nullptr;
}

DerivedIndex& Store::install_derived(const void* tag, std::unique_ptr<DerivedIndex> index) {
  Impl& im = *impl_;
  DerivedIndex& out = *index;
  auto found = std::find_if(im.derived.begin(), im.derived.end(), [&](const auto& d) { return d.first == tag; });
  if (found != im.derived.end()) {
    found->second = std::move(index);
  } else {
    im.derived.emplace_back(tag, std::move(index));
  }
  im.derived_first_bytes.fill(false);
  bool any_key = false;
  for (const auto& d : im.derived) {
    const Bytes& prefix = d.second->prefix();
    if (prefix.empty()) {
      any_key = true;
    } else {
      im.derived_first_bytes[static_cast<unsigned char>(prefix[0])] = true;
    }
  }
  if (any_key) im.derived_first_bytes.fill(true);
  return out;
}

Store::~Store() {
  if (fd_ >= 0) {
    // In a child of fork the open file and its lock are the opener's: closing
    // this process's descriptor releases neither, and nothing is written.
    if (in_opener_process()) {
      if (impl_) (void)impl_->log.abandon_uncommitted();
      platform::unlock(fd_);
    }
    platform::close_file(fd_);
    fd_ = -1;
  }
  state_.clear();
  changes_.clear();
  if (!canonical_path_.empty()) WriterGuard::remove(canonical_path_);
}

EngineResult<std::unique_ptr<Store>> Store::open(const std::string& path) { return open_with_options(path, StoreOptions{}); }

EngineResult<std::unique_ptr<Store>> Store::open_with_options(const std::string& path, const StoreOptions& options) {
  ORVANE_TRY(check_path(path));
  auto opened = platform::open_file_without_waiting(path, platform::OpenMode::ReadWriteCreate);
  if (!opened) return err(EngineError::from_errno(opened.error()));
  FdCloser closer(opened.value());
  const int fd = opened.value();

  ORVANE_ASSIGN(WriterGuard guard, WriterGuard::acquire(path));

  auto locked = platform::lock_exclusive(fd);
  if (!locked) {
    if (is_lock_contention(locked.error())) lock_contentions().fetch_add(1);
    return err(map_lock_error(locked.error()));
  }
  // From here on an early return closes the descriptor, which drops the lock.

  auto before = platform::stat_fd(fd);
  if (!before) return err(EngineError::from_errno(before.error()));
  ORVANE_ASSIGN(StoreHeader header, load_or_initialize_header(fd));
  if (before->size == 0) {
    // A new store: its header is synced; sync the directory entry too, or the
    // whole file may be gone after a power loss.
    auto dir_synced = platform::sync_parent_directory(path);
    if (!dir_synced) return err(EngineError::from_errno(dir_synced.error()));
  }
  ORVANE_ASSIGN(RecoveredState recovered, recover(fd, cdc::change_decodes));

  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  bool torn = false;
  if (recovered.valid_bytes < info->size) {
    if (options.repair_torn_tail) {
      auto cut = platform::truncate(fd, recovered.valid_bytes);
      if (!cut) return err(EngineError::from_errno(cut.error()));
      ORVANE_TRY(sync_file(fd, options.durability));
    } else {
      torn = true;
    }
  }

  ORVANE_ASSIGN(uint64_t next_tx, next_counter(recovered.high_water_tx_id));
  ORVANE_ASSIGN(uint64_t next_seq, next_counter(recovered.high_water_sequence));

  // A compacted copy or snapshot restarts the log's transaction ids while it
  // carries records keyed by the ids of the original (change records, outbox
  // events, RPC records). Ids must stay above those keys, or new records would
  // collide with them or fall behind a reader's position.
  next_tx = next_tx_id_above_records(recovered.state, next_tx);
  next_tx = next_tx_id_above_changes(recovered.changes, next_tx);

  // Maintenance calls compare and name the store's path later, perhaps after
  // the process changed its current directory: keep it absolute.
  auto absolute = platform::absolute_path(path);
  if (!absolute) return err(EngineError::from_errno(absolute.error()));

  std::unique_ptr<Store> store(new Store());
  store->impl_ = std::make_unique<Impl>();
  store->options_ = options;
  store->path_ = std::move(absolute.value());
  store->canonical_path_ = guard.release();
  store->header_ = header;
  store->state_ = std::move(recovered.state);
  store->changes_ = std::move(recovered.changes);
  store->next_tx_id_ = next_tx;
  store->metrics_.recovery_records = recovered.records;
  store->fd_ = closer.release();
  store->opener_process_ = platform::process_id();
  LogWriter::Start start;
  start.fd = store->fd_;
  start.opener_process = store->opener_process_;
  start.valid_bytes = recovered.valid_bytes;
  start.next_sequence = next_seq;
  start.torn_tail = torn;
  start.max_bytes = options.max_bytes;
  store->impl_->log = LogWriter(start);
  store->impl_->namespace_bytes = std::move(recovered.namespace_bytes);
  return store;
}

EngineResult<Transaction> Store::begin() {
  ORVANE_TRY(ensure_applied());
  if (next_tx_id_ == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  return Transaction(this, next_tx_id_++, true);
}

EngineResult<Transaction> Store::begin_without_cdc() {
  ORVANE_TRY(ensure_applied());
  if (next_tx_id_ == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  return Transaction(this, next_tx_id_++, false);
}

bool Store::must_reopen() const { return impl_->must_reopen; }

EngineStatus Store::ensure_applied() const {
  if (impl_->must_reopen) return err(EngineError::of(EngineError::Kind::MustReopen));
  return {};
}

EngineStatus Store::put(BytesView key, BytesView value) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(ensure_user_key(key));
  ORVANE_TRY(tx.put_internal(key, value));
  return tx.commit();
}

EngineStatus Store::delete_key(BytesView key) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(ensure_user_key(key));
  ORVANE_TRY(tx.delete_internal(key));
  return tx.commit();
}

EngineStatus Store::put_internal(BytesView key, BytesView value) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(tx.put_internal(key, value));
  return tx.commit();
}

EngineStatus Store::delete_internal(BytesView key) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(tx.delete_internal(key));
  return tx.commit();
}

bool Store::in_opener_process() const { return opener_process_ == platform::process_id(); }

uint64_t Store::next_sequence() const { return impl_->log.next_sequence(); }

EngineStatus Store::ensure_opener_process() const {
  if (!in_opener_process()) return err(foreign_process_error());
  return {};
}

EngineStatus Store::flush() {
  ORVANE_TRY(ensure_opener_process());
  LogWriter& log = impl_->log;
  if (log.refuses_writes()) return err(refusal_error());
  if (log.has_pending()) ORVANE_TRY(log.write_pending());
  return log.sync(options_.durability);
}

EngineStatus Store::append(uint8_t kind, uint64_t tx_id, BytesView payload) {
  if (!in_opener_process()) return err(foreign_process_error());
  if (impl_->log.refuses_writes()) return err(refusal_error());
  if (kind < static_cast<uint8_t>(RecordKind::Put) || kind > static_cast<uint8_t>(RecordKind::Commit)) {
    return err(EngineError::of(EngineError::Kind::InvalidOperation));
  }
  return impl_->log.append(kind, tx_id, payload, {}, {}, metrics_);
}

std::optional<ReadValue> Store::get(BytesView key) const {
  if (!changes_.empty()) {
    if (auto p = changes_.find(key)) return ReadValue::owning(changes_.value_at(*p));
  }
  if (std::optional<BytesView> held = state_.find(key)) return ReadValue::viewing(*held);
  return std::nullopt;
}

bool Store::contains_key(BytesView key) const {
  return (!changes_.empty() && changes_.find(key).has_value()) || state_.contains(key);
}

void Store::walk(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const {
  const bool unbounded = hi_unbounded(hi);
  if (!unbounded && BytesView(*hi) <= lo) return;
  const bool with_log = range_meets_change_log(changes_, lo, hi);
  if (!reverse) {
    if (!with_log) {
      for (auto it = state_.lower_bound(lo); it != state_.end(); ++it) {
        if (!unbounded && BytesView(it->first) >= BytesView(*hi)) break;
        if (!visit(it->first, it->second)) return;
      }
      return;
    }
    for (ForwardCursor c(state_, changes_, lo, true); c.valid(); c.step()) {
      if (!unbounded && c.key() >= BytesView(*hi)) break;
      if (!visit(c.key(), c.value())) return;
    }
    return;
  }
  const std::optional<BytesView> past = unbounded ? std::nullopt : std::optional<BytesView>(*hi);
  for (ReverseCursor c(state_, changes_, past, with_log); c.valid(); c.step()) {
    if (c.key() < lo) break;
    if (!visit(c.key(), c.value())) return;
  }
}

void Store::walk_prefix(BytesView prefix, bool reverse, const PairVisitor& visit) const {
  walk(prefix, prefix_upper_bound(prefix), reverse, visit);
}

std::vector<KeyValue> Store::scan_prefix(BytesView prefix) const {
  return copied_pairs([&](const PairVisitor& visit) { walk_prefix(prefix, false, visit); });
}

EngineResult<VerifyReport> Store::verify(const std::string& path) {
  ORVANE_TRY(check_path(path));
  // Any path may be given: a FIFO or socket is refused rather than waited on.
  auto opened = platform::open_file_without_waiting(path, platform::OpenMode::ReadOnly);
  if (!opened) return err(EngineError::from_errno(opened.error()));
  FdCloser closer(opened.value());
  const int fd = opened.value();

  auto locked = platform::lock_shared(fd);
  if (!locked) return err(map_lock_error(locked.error()));

  char buf[kHeaderSize];
  auto got = platform::read_at(fd, buf, kHeaderSize, 0);
  if (!got) return err(EngineError::from_errno(got.error()));
  if (*got < kHeaderSize) return err(EngineError::io("failed to fill whole buffer"));
  auto header = StoreHeader::decode(BytesView(buf, kHeaderSize));
  if (!header) return err(EngineError::from_header(header.error()));

  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  ORVANE_ASSIGN(RecoveredState recovered, recover(fd, cdc::change_decodes));

  VerifyReport report;
  report.header = header.value();
  report.file_bytes = info->size;
  report.valid_bytes = recovered.valid_bytes;
  report.records = recovered.records;
  report.committed_transactions = recovered.committed_transactions;
  report.pending_transactions = recovered.pending_transactions;
  report.keys = recovered.state.size() + recovered.changes.size();
  return report;
}

namespace {

// The components of a path as a path library sees them: the root, a leading
// "." of a relative path, then every normal component; repeated separators,
// a trailing separator and inner "." components do not count.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    i = 1;
  } else if (path == "." || path.substr(0, 2) == "./") {
    out.push_back(".");
    i = 1;
  }
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

EngineResult<bool> paths_refer_to_same_file(const std::string& first, const std::string& second) {
  ORVANE_TRY(check_path(first));
  ORVANE_TRY(check_path(second));
  if (path_components(first) == path_components(second)) return true;
  if (!platform::stat_path(second)) return false;
  auto a = platform::canonical_path(first);
  if (!a) return err(EngineError::from_errno(a.error()));
  auto b = platform::canonical_path(second);
  if (!b) return err(EngineError::from_errno(b.error()));
  return path_components(a.value()) == path_components(b.value());
}

EngineResult<uint64_t> Store::backup_to(const std::string& destination) {
  ORVANE_TRY(ensure_opener_process());
  ORVANE_TRY(ensure_applied());
  ORVANE_TRY(check_path(destination));
  LogWriter& log = impl_->log;
  if (log.has_pending()) ORVANE_TRY(log.write_pending());
  auto synced = platform::sync(fd_, /*full=*/true);
  if (!synced) {
    log.refuse_writes();  // as after any failed sync of the store file
    return err(EngineError::from_errno(synced.error()));
  }
  ORVANE_ASSIGN(bool same, paths_refer_to_same_file(path_, destination));
  if (same) return err(EngineError::of(EngineError::Kind::BackupSameDestination));

  // Open without truncating first: the destination may turn out to be another
  // name (a hard link) of the store file itself. A FIFO or socket is refused
  // rather than waited on; a device takes the bytes.
  auto opened = platform::open_file_without_waiting(destination, platform::OpenMode::WriteCreate);
  if (!opened) return err(EngineError::from_errno(opened.error()));
  FdCloser closer(opened.value());
  const int out = opened.value();

  auto src_info = platform::stat_fd(fd_);
  if (!src_info) return err(EngineError::from_errno(src_info.error()));
  auto dst_info = platform::stat_fd(out);
  if (!dst_info) return err(EngineError::from_errno(dst_info.error()));
  if (src_info->device == dst_info->device && src_info->inode == dst_info->inode) {
    return err(EngineError::of(EngineError::Kind::BackupSameDestination));
  }
  // Never overwrite a store that a writer holds open. The shared lock is
  // released when the destination is closed.
  auto locked = platform::lock_shared(out);
  if (!locked) return err(map_lock_error(locked.error()));

  // Only a regular file has a length to cut; a device such as /dev/null just
  // takes the bytes.
  if (dst_info->regular) {
    auto cut = platform::truncate(out, 0);
    if (!cut) return err(EngineError::from_errno(cut.error()));
  }

  char buf[8192];
  uint64_t copied = 0;
  for (;;) {
    auto got = platform::read_at(fd_, buf, sizeof buf, copied);
    if (!got) return err(EngineError::from_errno(got.error()));
    if (got.value() == 0) break;
    auto put = platform::write_at(out, buf, got.value(), copied);
    if (!put) return err(EngineError::from_errno(put.error()));
    copied += got.value();
  }
  if (dst_info->regular) {
    auto done = platform::sync(out, /*full=*/true);
    if (!done) return err(EngineError::from_errno(done.error()));
  }
  return copied;
}

}  // namespace orvane::storage
