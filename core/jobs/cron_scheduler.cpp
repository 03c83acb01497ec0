/*
 * Keeps cron schedules as versioned binary records under kCronPrefix, each keyed by a randomly
 * drawn job id, and fires due ones by submitting a job from the stored template and rewriting the
 * record with its next run. encode_schedule writes the layout that read_fields reads back, and
 * decode_parsed also parses the expression and checks the template. CronIndex mirrors the
 * committed records, ordering decodable ones by next run, id and key, and keeping enabled ones
 * apart so a tick takes the due prefix directly. Listing and ticking refuse to run while any
 * record fails to decode.
 */
#include "jobs/cron_scheduler.h"

#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "common/checked.h"
#include "common/names.h"
#include "common/utf8.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/record_index.h"
#include "storage/derived/record_listing.h"

namespace orvane::cron_scheduler {

using cron::CronExpression;
using jobs::JobId;
using jobs::JobSpec;
using storage::Store;

namespace {

constexpr size_t kIdOffset = 1;
// Version byte at 0, the 16-byte id from 1, so a shorter value cannot hold both.
constexpr size_t kExpressionOffset = kIdOffset + jobs::kJobIdSize;  // 17

// Valid UTF-8 is exactly the text that lossy decoding leaves unchanged.
bool is_utf8(BytesView text) { return utf8_lossy(text) == text; }

// Steps of decoding up to the expression's encoding: the layout and UTF-8.
CronSchedulerResult<DurableCronSchedule> read_fields(BytesView value) {
  if (value.size() < kExpressionOffset || static_cast<uint8_t>(value[0]) != 1) {
    return fail(CronSchedulerError::Kind::Corrupt);
  }
  Reader r(value.substr(kIdOffset));
  DurableCronSchedule s;
  BytesView id, expression;
  uint8_t enabled = 0;
  bool has_last = false;
  // Fields are read in the order encode_schedule writes them; an enabled byte other than 0 or 1 is
  // corrupt.
  if (!r.raw(jobs::kJobIdSize, id) || !r.lp_bytes(expression) || !decode_job_template(r, s.job) ||
      !r.i64(s.next_run_ms) || !r.u8(enabled) || enabled > 1 || !r.u64(s.fire_count) || !r.flag(has_last)) {
    return fail(CronSchedulerError::Kind::Corrupt);
  }
  if (has_last) {
    int64_t last = 0;
    if (!r.i64(last)) return fail(CronSchedulerError::Kind::Corrupt);
    s.last_fired_at_ms = last;
  }
  // Trailing bytes make the record corrupt.
  if (!r.at_end()) return fail(CronSchedulerError::Kind::Corrupt);
  // UTF-8 is checked only after the layout, so a record broken both ways reports Corrupt.
  if (!is_utf8(expression)) return fail(CronSchedulerError::Kind::ExpressionNotUtf8);
  s.id = jobs::id_from_view(id);
  s.expression.assign(expression);
  s.enabled = enabled == 1;
  return s;
}

// A decoded record with its parsed expression.
struct Parsed {
  DurableCronSchedule schedule;
  CronExpression expression;
};

CronSchedulerResult<Parsed> decode_parsed(BytesView value) {
  ORVANE_ASSIGN(DurableCronSchedule s, read_fields(value));
  auto expression = CronExpression::parse(s.expression);
  // Checks run layout, UTF-8, expression, then job template; an expression that no longer parses
  // becomes the Cron case showing the cron error's text.
  if (!expression.ok()) return err(CronSchedulerError::wrap(CronSchedulerErrorKind::Cron, expression.error()));
  if (!jobs::template_usable(s.job)) return fail(CronSchedulerError::Kind::Corrupt);
  return Parsed{std::move(s), std::move(expression).value()};
}

// The committed cron schedule records: how many there are, which do not
// decode, and the decodable ones in listing order (next run, id, key), with
// their parsed expressions; the enabled ones also on their own.
class CronIndex final : public storage::RecordIndex {
 public:
  // Copies of the record fields that order the listing and pick due schedules, so neither has to
  // reread the store.
  struct Entry {
    int64_t next_run_ms = 0;
    JobId id{};
    bool enabled = false;
    CronExpression expression;
  };
  using Node = std::pair<const Bytes, Entry>;

  explicit CronIndex(const Store& store) : RecordIndex(Bytes(kCronPrefix)) { build(store); }

  template <class F>
  void for_each_listed(F&& visit) const {
    for (const Node* n : listing_.ordered()) visit(*n);
  }

  // The enabled schedules due at now_ms, the first `limit` in listing order:
  // their keys and expressions.
  std::vector<std::pair<Bytes, CronExpression>> due(int64_t now_ms, uint64_t limit) const {
    // enabled_ is sorted by next run first, so stopping at the first entry not yet due, or at
    // `limit`, gives the earliest due ones; a limit of 0 gives none.
    std::vector<std::pair<Bytes, CronExpression>> out;
    for (const Node* n : enabled_) {
      if (out.size() == limit || n->second.next_run_ms > now_ms) break;
      out.emplace_back(n->first, n->second.expression);
    }
    return out;
  }

 private:
  // Ids compare as unsigned bytes, as keys do.
  struct ListOrder {
    bool operator()(const Node* a, const Node* b) const {
      if (a->second.next_run_ms != b->second.next_run_ms) return a->second.next_run_ms < b->second.next_run_ms;
      const int c = std::memcmp(a->second.id.data(), b->second.id.data(), jobs::kJobIdSize);
      // The key tiebreak makes the order total, so two records with the same next run and id stay
      // distinct entries of the set.
      return c != 0 ? c < 0 : a->first < b->first;
    }
  };

  bool stored(BytesView key, BytesView value) override {
    // Dropping any earlier entry first keeps a rewritten record from leaving a stale node behind.
    removed(key);
    auto parsed = decode_parsed(value);
    // A record that does not decode is left out of the listing.
    if (!parsed.ok()) return false;
    const DurableCronSchedule& s = parsed->schedule;
    const Node& node = listing_.add(key, Entry{s.next_run_ms, s.id, s.enabled, parsed->expression});
    // If the enabled set cannot take the node, the listing entry is taken back so the two never
    // disagree.
    try {
      if (s.enabled) enabled_.insert(&node);
    } catch (...) {
      listing_.remove(key);
      throw;
    }
    return true;
  }

  void removed(BytesView key) noexcept override {
    // enabled_ holds pointers into listing_ and orders them by the node's fields, so it is erased
    // while the node still exists.
    if (const Node* node = listing_.find(key)) enabled_.erase(node);
    listing_.remove(key);
  }

  // Every decodable schedule, and the enabled ones on their own.
  storage::RecordListing<Entry, ListOrder> listing_;
  std::set<const Node*, ListOrder> enabled_;
};

CronIndex& index_of(Store& store) { return storage::derived_index<CronIndex>(store); }

// The error of the first record in key order that does not decode (the index
// has one): what a listing that decodes every record reports.
CronSchedulerError first_decode_error(const Store& store) {
  std::optional<CronSchedulerError> found;
  // The walk runs in key order and stops at the first record that fails; Corrupt is the fallback
  // when every record decodes.
  store.walk_prefix(kCronPrefix, false, [&](BytesView, BytesView value) {
    auto parsed = decode_parsed(value);
    if (parsed.ok()) return true;
    found = std::move(parsed).error();
    return false;
  });
  return found ? std::move(*found) : CronSchedulerError::of(CronSchedulerError::Kind::Corrupt);
}

// The committed record under `key`, which the index knows to decode.
CronSchedulerResult<DurableCronSchedule> load_indexed(const Store& store, BytesView key) {
  const auto value = store.get(key);
  // A missing record is reported as Corrupt; the index saw this key decode, so only the fields are
  // read again, without reparsing the expression.
  if (!value) return fail(CronSchedulerError::Kind::Corrupt);
  return read_fields(value->view());
}

// Fires the due schedule stored under `key`.
CronSchedulerResult<Unit> fire(Store& store, BytesView key, DurableCronSchedule s, const CronExpression& expression,
                               int64_t now_ms) {
  const int64_t due_ms = s.next_run_ms;
  JobSpec job_template = s.job;
  // The job's start time and idempotency key come from the due time, not now_ms, so each due time
  // gets its own key.
  job_template.available_at_ms = due_ms;
  job_template.idempotency_key = cron_job_key(s.id, due_ms);
  // Everything that can refuse the run is settled before the job exists.
  const std::optional<uint64_t> count = checked_next(s.fire_count);
  if (!count) return fail(CronSchedulerError::Kind::FireCountOverflow);
  // The next run follows due_ms, not now_ms: a schedule several runs behind stays due and fires at
  // most once per tick until it catches up.
  auto next = expression.next_after_utc_ms(due_ms);
  if (!next.ok()) return err(CronSchedulerError::wrap(CronSchedulerErrorKind::Cron, next.error()));
  s.fire_count = *count;
  s.last_fired_at_ms = due_ms;
  s.next_run_ms = *next;
  ORVANE_ASSIGN(Bytes value, encode_schedule(s));

  // The job is submitted before the record is rewritten with the new count and next run.
  if (auto job = jobs::submit_job(store, job_template, now_ms); !job.ok()) {
    return err(CronSchedulerError::wrap(CronSchedulerErrorKind::Job, job.error()));
  }
  if (auto put = store.put_internal(key, value); !put.ok()) return fail_store(put.error());
  return Unit{};
}

}  // namespace

std::string_view error_text(CronSchedulerErrorKind kind) {
  using Kind = CronSchedulerErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::Job:
      return "job error: {}";
    case Kind::Cron:
      return "cron error: {}";
    case Kind::ExpressionNotUtf8:
      return "cron expression must be UTF-8";
    case Kind::Corrupt:
      return "cron schedule record is corrupt";
    case Kind::FireCountOverflow:
      return "cron fire count overflow";
    case Kind::Entropy:
      return "OS entropy unavailable";
  }
  return "cron scheduler error";
}

bool encode_job_template(Bytes& out, const JobSpec& job_template) {
  // Every length is checked before anything is written, so a refusal leaves `out` as it was.
  if (!fits_u32_length(job_template.handler) || !fits_u32_length(job_template.payload) ||
      (job_template.idempotency_key && !fits_u32_length(*job_template.idempotency_key))) {
    return false;
  }
  // Layout: handler, payload, available time, deadline flag and value, priority, attempts,
  // backoff, key flag and value; decode_job_template reads the same order.
  put_lp_bytes(out, job_template.handler);
  put_lp_bytes(out, job_template.payload);
  put_i64_le(out, job_template.available_at_ms);
  put_u8(out, job_template.deadline_ms ? 1 : 0);
  if (job_template.deadline_ms) put_i64_le(out, *job_template.deadline_ms);
  put_i32_le(out, job_template.priority);
  put_u32_le(out, job_template.max_attempts);
  put_u64_le(out, job_template.retry_backoff_ms);
  put_u8(out, job_template.idempotency_key ? 1 : 0);
  if (job_template.idempotency_key) put_lp_bytes(out, *job_template.idempotency_key);
  return true;
}

bool decode_job_template(Reader& r, JobSpec& job_template) {
  BytesView handler, payload, key;
  bool has_deadline = false, has_key = false;
  int64_t deadline = 0;
  // Handler, payload, deadline and key are assigned only after every read succeeds; the
  // fixed-width fields are read straight into job_template.
  if (!r.lp_bytes(handler) || !r.lp_bytes(payload) || !r.i64(job_template.available_at_ms) || !r.flag(has_deadline) ||
      (has_deadline && !r.i64(deadline)) || !r.i32(job_template.priority) || !r.u32(job_template.max_attempts) ||
      !r.u64(job_template.retry_backoff_ms) || !r.flag(has_key) || (has_key && !r.lp_bytes(key))) {
    return false;
  }
  job_template.handler.assign(handler);
  job_template.payload.assign(payload);
  job_template.deadline_ms = has_deadline ? std::optional<int64_t>(deadline) : std::nullopt;
  job_template.idempotency_key = has_key ? std::optional<Bytes>(Bytes(key)) : std::nullopt;
  return true;
}

Bytes cron_key(const JobId& id) { return prefixed_key(kCronPrefix, jobs::id_view(id)); }

Bytes cron_job_key(const JobId& id, int64_t due_ms) {
  // The due time follows the id, written by put_i64_be.
  Bytes key = prefixed_key(kCronJobKeyHead, jobs::id_view(id), 8);
  put_i64_be(key, due_ms);
  return key;
}

CronSchedulerResult<Bytes> encode_schedule(const DurableCronSchedule& s) {
  // An expression too long for its u32 length is reported as Corrupt.
  if (!fits_u32_length(s.expression)) return fail(CronSchedulerError::Kind::Corrupt);
  Bytes out;
  put_u8(out, 1);
  out.append(jobs::id_view(s.id));
  put_lp_bytes(out, s.expression);
  if (!encode_job_template(out, s.job)) return fail(CronSchedulerError::Kind::Corrupt);
  put_i64_le(out, s.next_run_ms);
  put_u8(out, s.enabled ? 1 : 0);
  put_u64_le(out, s.fire_count);
  put_u8(out, s.last_fired_at_ms ? 1 : 0);
  if (s.last_fired_at_ms) put_i64_le(out, *s.last_fired_at_ms);
  return out;
}

CronSchedulerResult<DurableCronSchedule> decode_schedule(BytesView value) {
  // A full decode: the expression must parse and the template must be usable, though only the
  // record is returned.
  ORVANE_ASSIGN(Parsed parsed, decode_parsed(value));
  return std::move(parsed.schedule);
}

CronSchedulerResult<JobId> create_cron_schedule(Store& store, std::string_view expression, const JobSpec& job_template,
                                                int64_t after_ms) {
  // The template, UTF-8 and expression checks run before the id is drawn; nothing is written until
  // the first run is known.
  if (!jobs::template_usable(job_template)) return fail(CronSchedulerError::Kind::Corrupt);
  // A record whose expression is not UTF-8 would not decode: refuse it here.
  if (!is_utf8(expression)) return fail(CronSchedulerError::Kind::ExpressionNotUtf8);
  auto parsed = CronExpression::parse(expression);
  if (!parsed.ok()) return err(CronSchedulerError::wrap(CronSchedulerErrorKind::Cron, parsed.error()));
  const std::optional<JobId> drawn = storage::random_id_array();
  if (!drawn) return fail(CronSchedulerError::Kind::Entropy);
  const JobId id = *drawn;
  // The first run is strictly after after_ms, by the rule of next_after_utc_ms.
  auto next = parsed->next_after_utc_ms(after_ms);
  if (!next.ok()) return err(CronSchedulerError::wrap(CronSchedulerErrorKind::Cron, next.error()));
  DurableCronSchedule s;
  s.id = id;
  s.expression.assign(expression);
  s.job = job_template;
  s.next_run_ms = *next;
  ORVANE_ASSIGN(Bytes value, encode_schedule(s));
  if (auto put = store.put_internal(cron_key(id), value); !put.ok()) return fail_store(put.error());
  return id;
}

CronSchedulerResult<std::optional<DurableCronSchedule>> get_cron_schedule(const Store& store, const JobId& id) {
  const auto value = store.get(cron_key(id));
  // A missing schedule is an empty optional, not an error; a record that does not decode is an
  // error.
  if (!value) return std::optional<DurableCronSchedule>{};
  ORVANE_ASSIGN(DurableCronSchedule s, decode_schedule(value->view()));
  return std::optional<DurableCronSchedule>{std::move(s)};
}

CronSchedulerResult<std::vector<DurableCronSchedule>> list_cron_schedules(Store& store) {
  const CronIndex& index = index_of(store);
  // Any undecodable record fails the whole listing with the first such error in key order.
  if (index.undecodable_before(std::nullopt)) return err(first_decode_error(store));
  std::vector<DurableCronSchedule> out;
  out.reserve(static_cast<size_t>(index.count()));
  std::optional<CronSchedulerError> failed;
  index.for_each_listed([&](const CronIndex::Node& node) {
    // After a failure the remaining visits do nothing, and the error replaces the list.
    if (failed) return;
    auto s = load_indexed(store, node.first);
    if (!s.ok()) failed = std::move(s).error();
    else out.push_back(std::move(s).value());
  });
  if (failed) return err(std::move(*failed));
  return out;
}

CronSchedulerResult<CronTick> tick_cron_schedules(Store& store, int64_t now_ms, uint64_t limit) {
  CronTick tick;
  {
    const CronIndex& index = index_of(store);
    if (index.undecodable_before(std::nullopt)) return err(first_decode_error(store));
    // listed is counted before any schedule fires.
    tick.listed = index.count();
  }
  // Chosen before the first fires: a schedule still due after firing waits
  // for the next tick.
  const auto due = index_of(store).due(now_ms, limit);
  // Schedules fire one by one; the first failure returns its error without firing the rest.
  for (const auto& [key, expression] : due) {
    ORVANE_ASSIGN(DurableCronSchedule s, load_indexed(store, key));
    ORVANE_TRY(fire(store, key, std::move(s), expression, now_ms));
    ++tick.fired;
  }
  return tick;
}

CronSchedulerResult<bool> set_cron_schedule_enabled(Store& store, const JobId& id, bool enabled) {
  const Bytes key = cron_key(id);
  const auto value = store.get(key);
  // A missing schedule gives false, not an error.
  if (!value) return false;
  ORVANE_ASSIGN(DurableCronSchedule s, decode_schedule(value->view()));
  // Only the flag changes: next_run_ms is kept, so a schedule enabled again with a past next run
  // is due at the next tick.
  s.enabled = enabled;
  ORVANE_ASSIGN(Bytes encoded, encode_schedule(s));
  if (auto put = store.put_internal(key, encoded); !put.ok()) return fail_store(put.error());
  return true;
}

}  // namespace orvane::cron_scheduler
