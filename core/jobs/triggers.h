#pragma once
// Triggers: named job templates that become a job each time the caller fires
// them with an event payload. A trigger records where its events are meant to
// come from (by hand, a collection operation, a stream or a topic), but that
// source is descriptive only: a trigger fires only through fire_trigger.
//
// A trigger is one record under kTriggerPrefix (its key ends in its 16-byte
// id). A firing enqueues its job and counts itself in one engine transaction,
// so both become durable together or not at all. Listings go through an
// in-memory index of the committed records by (name, id).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "jobs/jobs.h"
#include "jobs/transactional.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::triggers {

inline constexpr std::string_view kTriggerPrefix{"\xFFmlx:trigger:data:", 18};

struct TriggerSource {
  enum class Kind : uint8_t { Manual = 0, Collection = 1, Stream = 2, Topic = 3 };
  Kind kind = Kind::Manual;
  Bytes name;       // Collection: the collection (source_name); Stream, Topic: its name
  Bytes operation;  // Collection only

  static TriggerSource manual() { return TriggerSource{}; }
  static TriggerSource collection(Bytes source_name, Bytes operation) {
    return TriggerSource{Kind::Collection, std::move(source_name), std::move(operation)};
  }
  static TriggerSource stream(Bytes name) { return TriggerSource{Kind::Stream, std::move(name), {}}; }
  static TriggerSource topic(Bytes name) { return TriggerSource{Kind::Topic, std::move(name), {}}; }
  bool operator==(const TriggerSource&) const = default;
};

struct DurableTrigger {
  jobs::JobId id{};
  Bytes name;
  TriggerSource source;
  jobs::JobSpec job;
  bool enabled = true;
  uint64_t fire_count = 0;
  std::optional<int64_t> last_fired_at_ms;  // the now_ms of the latest firing

  bool operator==(const DurableTrigger&) const = default;
};

enum class TriggerErrorKind : uint8_t {
  Store = 0,
  Transactional = 1,  // the text is the transactional job error's
  NotFound = 2,
  EmptyName = 3,
  Corrupt = 4,
  FireCountOverflow = 5,
  Entropy = 6,
};
std::string_view error_text(TriggerErrorKind kind);
using TriggerError = storage::DomainError<TriggerErrorKind>;

template <class T>
using TriggerResult = Result<T, TriggerError>;

// The 34-byte key of trigger `id`.
Bytes trigger_key(const jobs::JobId& id);

// The stored value: format 1, id, name (u32 length and bytes), the source tag
// and its fields, the job template (cron_scheduler::encode_job_template),
// enabled, fire_count, a flag and last_fired_at_ms. Corrupt when a variable
// field is longer than a u32 length allows.
TriggerResult<Bytes> encode_trigger(const DurableTrigger& trigger);

// The trigger stored in `value`; Corrupt unless it has exactly that layout
// (flags and the enabled byte 0 or 1, a tag up to 3, nothing after the last
// field) with a non-empty name, a complete source and a template with a
// handler and at least one attempt.
TriggerResult<DurableTrigger> decode_trigger(BytesView value);

// Corrupt for a collection source without a name or operation, or a stream or
// topic source without a name.
TriggerResult<Unit> validate_source(const TriggerSource& source);

// Stores a new enabled trigger and gives its id: EmptyName, then Corrupt for
// an incomplete source or a template without a handler or attempts, Entropy,
// Store. Names need not be unique.
TriggerResult<jobs::JobId> create_trigger(storage::Store& store, Bytes name, TriggerSource source, jobs::JobSpec job);

// The committed trigger `id`, or none.
TriggerResult<std::optional<DurableTrigger>> get_trigger(const storage::Store& store, const jobs::JobId& id);

// Every trigger, by name (unsigned bytes, a prefix first) and then id. Corrupt
// when any record does not decode.
TriggerResult<std::vector<DurableTrigger>> list_triggers(storage::Store& store);

// Rewrites trigger `id` with `enabled` (also when unchanged); false, writing
// nothing, when there is none.
TriggerResult<bool> set_trigger_enabled(storage::Store& store, const jobs::JobId& id, bool enabled);

// Fires trigger `id` in one engine transaction: reads it (NotFound), enqueues
// its job (the template with event_payload in place of the payload unless that
// is empty; an open job holding the template's idempotency key is reused),
// counts the firing (FireCountOverflow at the u64 maximum) with
// last_fired_at_ms = now_ms, and commits. Gives the job's id. A disabled
// trigger commits an empty transaction and gives none. Any failure drops the
// transaction: no job, no count.
TriggerResult<std::optional<jobs::JobId>> fire_trigger(storage::Store& store, const jobs::JobId& id,
                                                       BytesView event_payload, int64_t now_ms);

}  // namespace orvane::triggers
