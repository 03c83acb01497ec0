/*
 * Keeps triggers, named job templates bound to a source, as one record each under kTriggerPrefix,
 * keyed by id. encode_trigger and decode_trigger fix the record layout. Create, enable and fire
 * read or rewrite a single record. list_triggers walks an in-memory index of the committed
 * records, ordered by name, then id, then key. fire_trigger reads the trigger, stages its job
 * through transactional::enqueue_job and rewrites the trigger's fire count and last fire time, all
 * in one engine transaction.
 */
#include "jobs/triggers.h"

#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "common/checked.h"
#include "common/names.h"
#include "jobs/cron_scheduler.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/record_index.h"
#include "storage/derived/record_listing.h"

namespace orvane::triggers {

using jobs::JobId;
using jobs::JobSpec;
using storage::Store;

namespace {

// decode_trigger rejects any source tag above this before casting it to TriggerSource::Kind.
constexpr uint8_t kTopSourceTag = 3;

// The committed trigger records: how many there are, which do not decode, and
// the decodable ones by (name, id, key).
class TriggerIndex final : public storage::RecordIndex {
 public:
  struct Entry {
    Bytes name;
    JobId id{};
  };
  using Node = std::pair<const Bytes, Entry>;

  explicit TriggerIndex(const Store& store) : RecordIndex(Bytes(kTriggerPrefix)) { build(store); }

  // Visits the decodable records as (key, entry) pairs in ListOrder.
  template <class F>
  void for_each_listed(F&& visit) const {
    for (const Node* n : listing_.ordered()) visit(*n);
  }

 private:
  // Names and ids compare as unsigned bytes.
  struct ListOrder {
    // Equal names fall back to a memcmp of the ids, and equal ids fall back to the record key, so
    // no two records compare equal.
    bool operator()(const Node* a, const Node* b) const {
      if (a->second.name != b->second.name) return a->second.name < b->second.name;
      const int c = std::memcmp(a->second.id.data(), b->second.id.data(), jobs::kJobIdSize);
      return c != 0 ? c < 0 : a->first < b->first;
    }
  };

  // The key's old entry is dropped first, so a rewrite whose new value does not decode leaves
  // nothing stale in the listing. A false return tells RecordIndex the value did not decode.
  bool stored(BytesView key, BytesView value) override {
    removed(key);
    auto trigger = decode_trigger(value);
    if (!trigger.ok()) return false;
    listing_.add(key, Entry{std::move(trigger->name), trigger->id});
    return true;
  }

  void removed(BytesView key) noexcept override { listing_.remove(key); }

  storage::RecordListing<Entry, ListOrder> listing_;
};

}  // namespace

std::string_view error_text(TriggerErrorKind kind) {
  using Kind = TriggerErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::Transactional:
      return "transactional job error: {}";
    case Kind::NotFound:
      return "trigger not found";
    case Kind::EmptyName:
      return "trigger name cannot be empty";
    case Kind::Corrupt:
      return "trigger record is corrupt";
    case Kind::FireCountOverflow:
      return "trigger fire count overflow";
    case Kind::Entropy:
      return "OS entropy unavailable";
  }
  return "trigger error";
}

Bytes trigger_key(const JobId& id) { return prefixed_key(kTriggerPrefix, jobs::id_view(id)); }

// Layout, with integers little-endian and strings u32-length-prefixed: format 1, id, name, source
// tag, then the source name and operation as the kind needs, the job template, an enabled byte,
// fire_count, a presence byte and, when set, last_fired_at_ms. Oversized strings or a template
// that fails to encode give Corrupt rather than a size error.
TriggerResult<Bytes> encode_trigger(const DurableTrigger& t) {
  if (!fits_u32_length(t.name) || !fits_u32_length(t.source.name) || !fits_u32_length(t.source.operation)) {
    return fail(TriggerError::Kind::Corrupt);
  }
  Bytes out;
  put_u8(out, 1);
  out.append(jobs::id_view(t.id));
  put_lp_bytes(out, t.name);
  put_u8(out, static_cast<uint8_t>(t.source.kind));
  switch (t.source.kind) {
    case TriggerSource::Kind::Manual:
      break;
    case TriggerSource::Kind::Collection:
      put_lp_bytes(out, t.source.name);
      put_lp_bytes(out, t.source.operation);
      break;
    case TriggerSource::Kind::Stream:
    case TriggerSource::Kind::Topic:
      put_lp_bytes(out, t.source.name);
      break;
  }
  if (!cron_scheduler::encode_job_template(out, t.job)) return fail(TriggerError::Kind::Corrupt);
  put_u8(out, t.enabled ? 1 : 0);
  put_u64_le(out, t.fire_count);
  put_u8(out, t.last_fired_at_ms ? 1 : 0);
  if (t.last_fired_at_ms) put_i64_le(out, *t.last_fired_at_ms);
  return out;
}

TriggerResult<DurableTrigger> decode_trigger(BytesView value) {
  // Only the format byte and id are checked up front; the reader checks each later field as it
  // goes.
  if (value.size() < 1 + jobs::kJobIdSize || static_cast<uint8_t>(value[0]) != 1) {
    return fail(TriggerError::Kind::Corrupt);
  }
  Reader r(value.substr(1));
  DurableTrigger t;
  BytesView id, name, source_name, operation;
  uint8_t tag = 0, enabled = 0;
  bool has_last = false;
  if (!r.raw(jobs::kJobIdSize, id) || !r.lp_bytes(name) || !r.u8(tag) || tag > kTopSourceTag) {
    return fail(TriggerError::Kind::Corrupt);
  }
  // tag is at most kTopSourceTag here, so the cast only produces one of the tags the encoder
  // writes.
  t.source.kind = static_cast<TriggerSource::Kind>(tag);
  // Manual carries no source strings; Collection also carries an operation. They are read in the
  // order encode_trigger writes them.
  if (t.source.kind != TriggerSource::Kind::Manual && !r.lp_bytes(source_name)) {
    return fail(TriggerError::Kind::Corrupt);
  }
  if (t.source.kind == TriggerSource::Kind::Collection && !r.lp_bytes(operation)) {
    return fail(TriggerError::Kind::Corrupt);
  }
  if (!cron_scheduler::decode_job_template(r, t.job) || !r.u8(enabled) || enabled > 1 || !r.u64(t.fire_count) ||
      !r.flag(has_last)) {
    return fail(TriggerError::Kind::Corrupt);
  }
  if (has_last) {
    int64_t last = 0;
    if (!r.i64(last)) return fail(TriggerError::Kind::Corrupt);
    t.last_fired_at_ms = last;
  }
  // Trailing bytes make the record corrupt, so a value decodes only when it has exactly this
  // layout.
  if (!r.at_end()) return fail(TriggerError::Kind::Corrupt);
  t.id = jobs::id_from_view(id);
  t.name.assign(name);
  t.source.name.assign(source_name);
  t.source.operation.assign(operation);
  t.enabled = enabled == 1;
  // Beyond the layout, the content must pass the rules create_trigger enforces: a non-empty name,
  // a valid source and a usable template.
  if (t.name.empty() || !validate_source(t.source).ok() || !jobs::template_usable(t.job)) {
    return fail(TriggerError::Kind::Corrupt);
  }
  return t;
}

// Manual needs nothing, Collection needs both a name and an operation, and Stream and Topic need a
// name. A kind outside the switch is Corrupt.
TriggerResult<Unit> validate_source(const TriggerSource& source) {
  switch (source.kind) {
    case TriggerSource::Kind::Manual:
      return Unit{};
    case TriggerSource::Kind::Collection:
      if (source.name.empty() || source.operation.empty()) return fail(TriggerError::Kind::Corrupt);
      return Unit{};
    case TriggerSource::Kind::Stream:
    case TriggerSource::Kind::Topic:
      if (source.name.empty()) return fail(TriggerError::Kind::Corrupt);
      return Unit{};
  }
  return fail(TriggerError::Kind::Corrupt);
}

// A new trigger starts enabled, with a fire count of 0 and no last fire time. It is written with
// put_internal outside any transaction, under a freshly drawn random id.
TriggerResult<JobId> create_trigger(Store& store, Bytes name, TriggerSource source, JobSpec job) {
  if (name.empty()) return fail(TriggerError::Kind::EmptyName);
  ORVANE_TRY(validate_source(source));
  if (!jobs::template_usable(job)) return fail(TriggerError::Kind::Corrupt);
  const std::optional<JobId> drawn = storage::random_id_array();
  if (!drawn) return fail(TriggerError::Kind::Entropy);
  const JobId id = *drawn;
  const DurableTrigger t{id, std::move(name), std::move(source), std::move(job), true, 0, std::nullopt};
  ORVANE_ASSIGN(Bytes value, encode_trigger(t));
  if (auto put = store.put_internal(trigger_key(id), value); !put.ok()) return fail_store(put.error());
  return id;
}

TriggerResult<std::optional<DurableTrigger>> get_trigger(const Store& store, const JobId& id) {
  const auto value = store.get(trigger_key(id));
  if (!value) return std::optional<DurableTrigger>{};
  ORVANE_ASSIGN(DurableTrigger t, decode_trigger(value->view()));
  return std::optional<DurableTrigger>{std::move(t)};
}

// Fails with Corrupt when any trigger record does not decode, checked across the whole index
// before anything is listed.
TriggerResult<std::vector<DurableTrigger>> list_triggers(Store& store) {
  const TriggerIndex& index = storage::derived_index<TriggerIndex>(store);
  if (index.undecodable_before(std::nullopt)) return fail(TriggerError::Kind::Corrupt);
  std::vector<DurableTrigger> out;
  out.reserve(static_cast<size_t>(index.count()));
  bool failed = false;
  // Each listed key is read again from the store. Once a read or decode fails, the remaining
  // visits do nothing and the whole listing fails.
  index.for_each_listed([&](const TriggerIndex::Node& node) {
    const auto value = store.get(node.first);
    if (failed || !value) {
      failed = true;
      return;
    }
    auto t = decode_trigger(value->view());
    if (t.ok()) out.push_back(std::move(t).value());
    else failed = true;
  });
  if (failed) return fail(TriggerError::Kind::Corrupt);
  return out;
}

TriggerResult<bool> set_trigger_enabled(Store& store, const JobId& id, bool enabled) {
  const Bytes key = trigger_key(id);
  const auto value = store.get(key);
  if (!value) return false;
  ORVANE_ASSIGN(DurableTrigger t, decode_trigger(value->view()));
  t.enabled = enabled;
  ORVANE_ASSIGN(Bytes encoded, encode_trigger(t));
  if (auto put = store.put_internal(key, encoded); !put.ok()) return fail_store(put.error());
  return true;
}

// A missing trigger is NotFound. A disabled one commits the untouched transaction and returns no
// id. An enabled one stages the job, the incremented count and the fire time, and commits them
// together.
TriggerResult<std::optional<JobId>> fire_trigger(Store& store, const JobId& id, BytesView event_payload,
                                                 int64_t now_ms) {
  auto tx = store.begin();
  if (!tx.ok()) return fail_store(tx.error());
  const Bytes key = trigger_key(id);
  const auto value = tx->get_internal(key);
  if (!value) return fail(TriggerError::Kind::NotFound);
  ORVANE_ASSIGN(DurableTrigger t, decode_trigger(value->view()));
  if (!t.enabled) {
    if (auto committed = tx->commit(); !committed.ok()) return fail_store(committed.error());
    return std::optional<JobId>{};
  }
  JobSpec job_template = t.job;
  // An empty event payload keeps the template's own payload; any other payload replaces it.
  if (!event_payload.empty()) job_template.payload.assign(event_payload);
  auto job = transactional::enqueue_job(*tx, job_template, now_ms);
  if (!job.ok()) return err(TriggerError::wrap(TriggerError::Kind::Transactional, job.error()));
  // An empty result from checked_next fails the fire with FireCountOverflow before anything is
  // committed.
  const std::optional<uint64_t> count = checked_next(t.fire_count);
  if (!count) return fail(TriggerError::Kind::FireCountOverflow);
  t.fire_count = *count;
  t.last_fired_at_ms = now_ms;
  ORVANE_ASSIGN(Bytes encoded, encode_trigger(t));
  if (auto put = tx->put_internal(key, encoded); !put.ok()) return fail_store(put.error());
  if (auto committed = tx->commit(); !committed.ok()) return fail_store(committed.error());
  return std::optional<JobId>{*job};
}

}  // namespace orvane::triggers
