// The maintenance and report methods of the Python Store: backup, restore,
// checkpoint, compacted copy, snapshot and compacted generation, the storage
// statistics and the health report.
//
// Each method converts its path arguments first, then runs the engine operation
// on the open store under the slot lock and copies the engine's report out. The
// Python result (or the exception) is built only after the lock is released.

#include <optional>
#include <string>
#include <utility>

#include "messaging/queue.h"
#include "methods.h"
#include "reports/reports.h"
#include "storage/copies/checkpoint.h"
#include "storage/copies/compaction.h"
#include "storage/copies/generation.h"
#include "storage/copies/restore.h"
#include "storage/copies/snapshot.h"

namespace orvane::py {
namespace {

// ---- Converters ---------------------------------------------------------------

Ref id_object(const storage::StoreId& id) {
  // The StoreId's raw bytes are reinterpreted as chars to build a bytes object of exactly
  // id.size() bytes.
  return bytes_object(BytesView(reinterpret_cast<const char*>(id.data()), id.size()));
}


// `a` - `b`, or 0 when `b` is the larger.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// pathlib.Path, imported on first use and kept for the life of the process.
PyObject* path_class() {
  // A strong reference kept for the life of the process and never released. Because the pointer is
  // checked against null on every call, a failed import or attribute lookup is tried again on the
  // next call.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    // The module reference is dropped on return. Only the Path class reference is kept.
    Ref module = Ref::steal(PyImport_ImportModule("pathlib"));
    if (!module) return nullptr;
    cls = PyObject_GetAttrString(module.get(), "Path");
  }
  return cls;
}

PyObject* py_restore(const storage::RestoreReport& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "bytes", u64_object(r.bytes)) ||
      !set_item(dict.get(), "keys", u64_object(r.keys)) || !set_item(dict.get(), "store_id", id_object(r.store_id))) {
    return nullptr;
  }
  return dict.release();
}

// Only the snapshot report turns its destination into a pathlib.Path; the other reports carry no
// path.
PyObject* py_snapshot(const storage::SnapshotReport& r) {
  PyObject* cls = path_class();
  if (cls == nullptr) return nullptr;
  // PyUnicode_DecodeFSDefaultAndSize decodes with the filesystem encoding. A path that is not
  // valid UTF-8 still converts, using surrogateescape on POSIX.
  Ref text = Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(r.destination.data(), static_cast<Py_ssize_t>(r.destination.size())));
  if (!text) return nullptr;
  // Calls Path(text). If the call fails, path is null and the dict is still built, so the outcome
  // rests on set_item.
  Ref path = Ref::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "destination", std::move(path)) ||
      !set_item(dict.get(), "source_store_id", id_object(r.source_store_id)) ||
      !set_item(dict.get(), "snapshot_store_id", id_object(r.snapshot_store_id)) ||
      !set_item(dict.get(), "keys", u64_object(r.keys)) ||
      !set_item(dict.get(), "source_bytes", u64_object(r.source_bytes)) ||
      !set_item(dict.get(), "snapshot_bytes", u64_object(r.snapshot_bytes))) {
    return nullptr;
  }
  return dict.release();
}

// All seven fields are copied as plain unsigned ints, including both transaction counts.
PyObject* py_checkpoint(const storage::CheckpointReport& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "source_store_id", id_object(r.source_store_id)) ||
      !set_item(dict.get(), "checkpoint_store_id", id_object(r.checkpoint_store_id)) ||
      !set_item(dict.get(), "file_bytes", u64_object(r.file_bytes)) ||
      !set_item(dict.get(), "valid_bytes", u64_object(r.valid_bytes)) ||
      !set_item(dict.get(), "keys", u64_object(r.keys)) ||
      !set_item(dict.get(), "committed_transactions", u64_object(r.committed_transactions)) ||
      !set_item(dict.get(), "pending_transactions", u64_object(r.pending_transactions))) {
    return nullptr;
  }
  return dict.release();
}

// bytes_reclaimed is derived here, not taken from the engine. For source 1000 and compacted 600 it
// is 400. For source 600 and compacted 700, saturating_sub gives 0 instead of wrapping to near
// 2^64.
PyObject* py_compaction(const storage::CompactionReport& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "source_bytes", u64_object(r.source_bytes)) ||
      !set_item(dict.get(), "compacted_bytes", u64_object(r.compacted_bytes)) ||
      !set_item(dict.get(), "bytes_reclaimed", u64_object(saturating_sub(r.source_bytes, r.compacted_bytes))) ||
      !set_item(dict.get(), "keys", u64_object(r.keys))) {
    return nullptr;
  }
  return dict.release();
}

// Same derivation as compaction: bytes_reclaimed is source_bytes minus generation_bytes, floored
// at 0.
PyObject* py_generation(const storage::GenerationReport& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "store_id", id_object(r.store_id)) ||
      !set_item(dict.get(), "source_bytes", u64_object(r.source_bytes)) ||
      !set_item(dict.get(), "generation_bytes", u64_object(r.generation_bytes)) ||
      !set_item(dict.get(), "bytes_reclaimed", u64_object(saturating_sub(r.source_bytes, r.generation_bytes))) ||
      !set_item(dict.get(), "keys", u64_object(r.keys)) ||
      !set_item(dict.get(), "high_water_tx_id", u64_object(r.high_water_tx_id)) ||
      !set_item(dict.get(), "high_water_sequence", u64_object(r.high_water_sequence))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* py_storage_stats(const reports::StorageStats& s) {
  // key_bytes + value_bytes can pass the u64 range only in theory; the sum is
  // kept exact all the same.
  const unsigned __int128 live = static_cast<unsigned __int128>(s.key_bytes) + s.value_bytes;
  // When the 128-bit sum passes UINT64_MAX, the addition is done on two Python ints with
  // PyNumber_Add, which cannot overflow. For key_bytes = value_bytes = 2^63, live_bytes becomes
  // the Python int 2^64.
  Ref live_bytes = live > UINT64_MAX ? Ref::steal(PyNumber_Add(u64_object(s.key_bytes).get(),
                                                               u64_object(s.value_bytes).get()))
                                     : u64_object(static_cast<uint64_t>(live));
  // The ratio is file_bytes over live bytes: file 3000 with live 1000 gives 3.0. With no live
  // bytes, a non-empty file gives the file size itself (500 gives 500.0), and an empty store gives
  // 1.0.
  double ratio = 1.0;
  if (live > 0) {
    ratio = static_cast<double>(s.file_bytes) / static_cast<double>(live);
  } else if (s.file_bytes > 0) {
    ratio = static_cast<double>(s.file_bytes);
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "file_bytes", u64_object(s.file_bytes)) ||
      !set_item(dict.get(), "live_keys", u64_object(s.live_keys)) ||
      !set_item(dict.get(), "user_keys", u64_object(s.user_keys)) ||
      !set_item(dict.get(), "internal_keys", u64_object(s.internal_keys)) ||
      !set_item(dict.get(), "key_bytes", u64_object(s.key_bytes)) ||
      !set_item(dict.get(), "value_bytes", u64_object(s.value_bytes)) ||
      !set_item(dict.get(), "live_bytes", std::move(live_bytes)) ||
      !set_item(dict.get(), "amplification_ratio", Ref::steal(PyFloat_FromDouble(ratio)))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* py_metrics(const storage::StoreMetrics& m) {
  // A name-to-counter table lets one loop fill the dict. The dict's key order is the table's
  // order.
  const std::pair<const char*, uint64_t> counters[] = {
      {"commits", m.commits},
      {"puts", m.puts},
      {"deletes", m.deletes},
      {"records_appended", m.records_appended},
      {"bytes_appended", m.bytes_appended},
      {"recovery_records", m.recovery_records},
      {"commit_latency_total_us", m.commit_latency_total_us},
      {"commit_latency_max_us", m.commit_latency_max_us},
      {"fsync_latency_total_us", m.fsync_latency_total_us},
      {"fsync_latency_max_us", m.fsync_latency_max_us},
      {"commit_errors", m.commit_errors},
      {"queue_claims", m.queue_claims},
      {"queue_acks", m.queue_acks},
      {"object_puts", m.object_puts},
      {"object_bytes_written", m.object_bytes_written},
      {"object_gc_runs", m.object_gc_runs},
      {"object_gc_removed", m.object_gc_removed},
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // The loop stops at the first failing set_item, and the dict Ref drops the partial dict.
  for (const auto& [name, value] : counters) {
    if (!set_item(dict.get(), name, u64_object(value))) return nullptr;
  }
  return dict.release();
}

PyObject* py_namespaces(const std::vector<reports::NamespaceStats>& rows) {
  // One dict per namespace row. A failed row returns a null Ref, which py_list has to handle.
  return py_list(rows, [](const reports::NamespaceStats& stats) -> Ref {
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_item(row.get(), "name", text_object(stats.name)) ||
        !set_item(row.get(), "keys", u64_object(stats.keys)) ||
        !set_item(row.get(), "value_bytes", u64_object(stats.value_bytes))) {
      return nullptr;
    }
    return row;
  });
}

// Three values are nested results: metrics and storage are dicts, and namespaces is a list. Each
// comes from its own builder and is stolen into a Ref, so a null from a builder reaches set_item
// as a null Ref.
PyObject* py_health(const reports::HealthReport& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "store_id", id_object(r.store_id)) ||
      !set_item(dict.get(), "format_major", u64_object(r.format_major)) ||
      !set_item(dict.get(), "format_minor", u64_object(r.format_minor)) ||
      !set_item(dict.get(), "max_bytes", optional_int(r.max_bytes)) ||
      !set_item(dict.get(), "namespace_max_bytes", optional_int(r.namespace_max_bytes)) ||
      !set_item(dict.get(), "compaction_backlog_bytes", u64_object(r.compaction_backlog_bytes)) ||
      !set_item(dict.get(), "lock_contentions_total", u64_object(r.lock_contentions_total)) ||
      !set_item(dict.get(), "object_reads_total", u64_object(r.object_reads_total)) ||
      !set_item(dict.get(), "object_bytes_read_total", u64_object(r.object_bytes_read_total)) ||
      !set_item(dict.get(), "queue_ready", u64_object(r.queue_ready)) ||
      !set_item(dict.get(), "queue_leased", u64_object(r.queue_leased)) ||
      !set_item(dict.get(), "queue_dead", u64_object(r.queue_dead)) ||
      !set_item(dict.get(), "queue_total", u64_object(r.queue_total)) ||
      !set_item(dict.get(), "queue_oldest_ready_at_ms", optional_int(r.queue_oldest_ready_at_ms)) ||
      !set_item(dict.get(), "queue_ready_lag_ms", optional_int(r.queue_ready_lag_ms)) ||
      !set_item(dict.get(), "metrics", Ref::steal(py_metrics(r.metrics))) ||
      !set_item(dict.get(), "within_limit", Ref::steal(boolean(r.within_limit))) ||
      !set_item(dict.get(), "storage", Ref::steal(py_storage_stats(r.storage))) ||
      !set_item(dict.get(), "namespaces", Ref::steal(py_namespaces(r.namespaces)))) {
    return nullptr;
  }
  return dict.release();
}

// ---- Methods --------------------------------------------------------------------

// Runs `copy(store, destination)` on the open store and gives its result, or
// nullopt with the conversion or slot error raised.
template <class F>
auto run_copy(PyStore& self, const Args& args, F&& copy) {
  // to_path fills the destination string before the lock is taken, so a bad path argument never
  // reaches the store.
  std::string destination;
  using R = std::invoke_result_t<F&, storage::Store&, const std::string&>;
  // Both returns must be the same type for auto to deduce one, so with_open_store answers a
  // std::optional<R> here as well. An empty optional means a conversion or slot error is already
  // raised.
  if (!args.convert("destination", destination, to_path)) return std::optional<R>{};
  return with_open_store(self, [&](storage::Store& store) { return copy(store, destination); });
}

// backup_to's engine errors go through map_engine_error, as compact_copy_to and restore_copy do.
// checkpoint, snapshot, generation and the reports use raise_domain_error instead.
PyObject* store_backup_to(PyStore& self, const Args& args) {
  auto r = run_copy(self, args, [](storage::Store& store, const std::string& d) { return store.backup_to(d); });
  if (!r) return nullptr;
  if (!r->ok()) return map_engine_error(r->error());
  return u64_object(r->value()).release();
}

// A static method with no store: it needs no slot lock and calls the engine directly on the two
// converted paths.
PyObject* store_restore_copy(const Args& args) {
  std::string source;
  std::string destination;
  if (!args.convert("source", source, to_path) || !args.convert("destination", destination, to_path)) {
    return nullptr;
  }
  auto r = storage::restore_copy(source, destination);
  if (!r.ok()) return map_engine_error(r.error());
  return py_restore(r.value());
}

PyObject* store_checkpoint_to(PyStore& self, const Args& args) {
  auto r = run_copy(self, args, [](storage::Store& store, const std::string& d) {
    return storage::checkpoint_to(store, d);
  });
  if (!r) return nullptr;
  // checkpoint_to reports failure as a domain error, unlike backup_to.
  if (!r->ok()) return raise_domain_error(r->error());
  return py_checkpoint(r->value());
}

PyObject* store_compact_copy_to(PyStore& self, const Args& args) {
  auto r = run_copy(self, args, [](storage::Store& store, const std::string& d) {
    return storage::compact_copy_to(store, d);
  });
  if (!r) return nullptr;
  if (!r->ok()) return map_engine_error(r->error());
  return py_compaction(r->value());
}

PyObject* store_snapshot_to(PyStore& self, const Args& args) {
  auto r = run_copy(self, args, [](storage::Store& store, const std::string& d) {
    return storage::snapshot_to(store, d);
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_snapshot(r->value());
}

PyObject* store_compact_generation_to(PyStore& self, const Args& args) {
  auto r = run_copy(self, args, [](storage::Store& store, const std::string& d) {
    return storage::compact_generation_to(store, d);
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_generation(r->value());
}

PyObject* store_storage_stats(PyStore& self, const Args&) {
  // There is no argument to convert, so the lambda captures nothing and runs straight under the
  // slot lock.
  auto r = with_open_store(self, [](storage::Store& store) { return reports::storage_stats(store); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_storage_stats(r->value());
}

PyObject* store_health_report(PyStore& self, const Args&) {
  auto r = with_open_store(self, [](storage::Store& store) { return reports::health_report(store); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_health(r->value());
}

// The maintenance area of the Store class. restore_copy is registered as a static method, so
// Python calls it on the class without an open store.
const MethodRegistrar store_methods(
    MethodOwner::Store, "maintenance",
    {
        store_method<"backup_to($self, destination)\n--\n\n", store_backup_to>(),
        store_static_method<"restore_copy(source, destination)\n--\n\n", store_restore_copy>(),
        store_method<"checkpoint_to($self, destination)\n--\n\n", store_checkpoint_to>(),
        store_method<"compact_copy_to($self, destination)\n--\n\n", store_compact_copy_to>(),
        store_method<"snapshot_to($self, destination)\n--\n\n", store_snapshot_to>(),
        store_method<"compact_generation_to($self, destination)\n--\n\n", store_compact_generation_to>(),
        store_method<"storage_stats($self)\n--\n\n", store_storage_stats>(),
        store_method<"health_report($self)\n--\n\n", store_health_report>(),
    });

}  // namespace
}  // namespace orvane::py
