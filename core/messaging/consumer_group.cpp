/*
 * Keeps one record per (stream, group) holding the group's position and its single lease. Every
 * operation first goes through load, which checks the names, builds the key with group_key and
 * decodes any stored record with decode_state. It then computes the next state in memory and ends
 * with one write, so a check that fails leaves the stored record as it was. Ack and nack share
 * settle, which checks the lease with validate_lease before dropping it. Claim reads the stream
 * through messaging::Stream.
 */
#include "messaging/consumer_group.h"

#include "common/checked.h"
#include "common/names.h"

namespace orvane::consumer_group {

using storage::Store;

std::string_view error_text(ConsumerGroupErrorKind kind) {
  using Kind = ConsumerGroupErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::Messaging:
      return "messaging error: {}";
    case Kind::EmptyName:
      return "stream/group/consumer names cannot be empty";
    case Kind::CorruptRecord:
      return "consumer-group record is corrupt";
    case Kind::GenerationOverflow:
      return "lease generation overflow";
    case Kind::TimeOverflow:
      return "time value overflow";
    case Kind::NoActiveLease:
      return "group has no active lease";
    case Kind::OwnerMismatch:
      return "lease owner mismatch";
    case Kind::GenerationMismatch:
      // The two values come from with_values in validate_lease: the stored value first, then the
      // caller's.
      return "lease generation mismatch: expected {0}, provided {1}";
    case Kind::OffsetMismatch:
      return "leased offset mismatch: expected {0}, provided {1}";
  }
  // Reached only for a value outside the enumerators.
  return "consumer group error";
}

namespace {

using Kind = ConsumerGroupError::Kind;

// A loaded group: its key, and its state when the record exists.
struct Loaded {
  Bytes key;
  std::optional<ConsumerGroupState> state;
};

// The steps every operation starts with: the names (the consumer only where
// one is given), the key, and the decoded record.
ConsumerGroupResult<Loaded> load(const Store& store, BytesView stream, BytesView group,
                                 const std::optional<BytesView>& consumer) {
  // The consumer is checked only when one is passed, so reset and state, which pass none, accept
  // any consumer-free call with non-empty stream and group.
  if (stream.empty() || group.empty() || (consumer && consumer->empty())) return fail(Kind::EmptyName);
  Loaded loaded;
  ORVANE_ASSIGN(loaded.key, group_key(stream, group));
  // A missing record leaves `state` empty; each caller decides whether that means defaults (claim,
  // reset, state) or NoActiveLease (ack, nack).
  if (const auto value = store.get(loaded.key)) {
    // An undecodable record fails the operation as CorruptRecord before anything is written.
    ORVANE_ASSIGN(loaded.state, decode_state(value->view()));
  }
  return loaded;
}

// The state with its lease dropped: no offset in flight, no time, no owner.
ConsumerGroupState without_lease(ConsumerGroupState state) {
  // next_offset and lease_generation are kept, so the next claim still raises the generation past
  // every earlier delivery.
  state.leased_offset.reset();
  state.lease_until_ms = 0;
  state.owner.clear();
  return state;
}

ConsumerGroupStatus write(Store& store, const Bytes& key, const ConsumerGroupState& state) {
  ORVANE_ASSIGN(const Bytes value, encode_state(state));
  // The put is the operation's last step and is committed on its own.
  if (auto r = store.put_internal(key, value); !r) return fail_store(std::move(r).error());
  return {};
}

// Ack and nack: a group with a valid lease of `consumer`, ended; ack also
// moves the position past the leased entry.
ConsumerGroupStatus settle(Store& store, BytesView stream, BytesView group, BytesView consumer, uint64_t offset,
                           uint64_t lease_generation, bool advance) {
  ORVANE_ASSIGN(Loaded loaded, load(store, stream, group, consumer));
  // A group with no record has no lease, so ack and nack fail here rather than writing defaults.
  if (!loaded.state) return fail(Kind::NoActiveLease);
  ORVANE_TRY(validate_lease(*loaded.state, consumer, offset, lease_generation));
  ConsumerGroupState next = without_lease(std::move(*loaded.state));
  if (advance) {
    // The position moves past the leased offset, not past the old position. Claim leases the first
    // entry at or after next_offset, so an ack of offset 7 sets next_offset to 8 even if the
    // position was 5. An offset at the u64 maximum has no successor and is reported as
    // TimeOverflow.
    const std::optional<uint64_t> position = checked_next(offset);
    if (!position) return fail(Kind::TimeOverflow);
    next.next_offset = *position;
  }
  return write(store, loaded.key, next);
}

}  // namespace

ConsumerGroupResult<Bytes> group_key(BytesView stream, BytesView group) {
  // Each name is written as a u32 length plus its bytes, so a name longer than that length allows
  // cannot be keyed.
  if (!fits_u32_length(stream) || !fits_u32_length(group)) return fail(Kind::CorruptRecord);
  Bytes key;
  // The 8 covers the two 4-byte length fields.
  key.reserve(kStatePrefix.size() + 8 + stream.size() + group.size());
  key.append(kStatePrefix);
  put_key_component(key, stream);
  put_key_component(key, group);
  return key;
}

ConsumerGroupResult<Bytes> encode_state(const ConsumerGroupState& state) {
  if (!fits_u32_length(state.owner)) return fail(Kind::CorruptRecord);
  Bytes value;
  // 30 = format 1 + next_offset 8 + flag 1 + lease_until_ms 8 + generation 8 + owner length 4; a
  // lease adds the 8-byte leased offset for 38.
  value.reserve((state.leased_offset ? kLeasedStateSize : kStateSize) + state.owner.size());
  put_u8(value, 1);
  put_u64_le(value, state.next_offset);
  put_u8(value, state.leased_offset ? 1 : 0);
  if (state.leased_offset) put_u64_le(value, *state.leased_offset);
  put_i64_le(value, state.lease_until_ms);
  put_u64_le(value, state.lease_generation);
  put_lp_bytes(value, state.owner);
  return value;
}

ConsumerGroupResult<ConsumerGroupState> decode_state(BytesView value) {
  Reader in(value);
  ConsumerGroupState state;
  uint8_t format = 0;
  bool leased = false;
  BytesView owner;
  // Only format 1 is read, and the flag decides whether a leased offset follows.
  if (!in.u8(format) || format != 1 || !in.u64(state.next_offset) || !in.flag(leased)) {
    return fail(Kind::CorruptRecord);
  }
  if (leased) {
    uint64_t offset = 0;
    if (!in.u64(offset)) return fail(Kind::CorruptRecord);
    state.leased_offset = offset;
  }
  // at_end rejects any bytes left after the owner, so a value is accepted only at its exact
  // length.
  if (!in.i64(state.lease_until_ms) || !in.u64(state.lease_generation) || !in.lp_bytes(owner) || !in.at_end()) {
    return fail(Kind::CorruptRecord);
  }
  // The owner is copied because `owner` views into `value`.
  state.owner = Bytes(owner);
  return state;
}

ConsumerGroupStatus validate_lease(const ConsumerGroupState& state, BytesView consumer, uint64_t offset,
                                   uint64_t lease_generation) {
  // A lease is matched only by owner, generation and offset; lease_until_ms is not compared with
  // any clock here, so a holder can still settle an expired lease.
  if (!state.leased_offset) return fail(Kind::NoActiveLease);
  if (state.owner != consumer) return fail(Kind::OwnerMismatch);
  if (state.lease_generation != lease_generation) {
    return err(ConsumerGroupError::with_values(Kind::GenerationMismatch, state.lease_generation, lease_generation));
  }
  if (*state.leased_offset != offset) {
    return err(ConsumerGroupError::with_values(Kind::OffsetMismatch, *state.leased_offset, offset));
  }
  return {};
}

ConsumerGroupResult<std::optional<Delivery>> consumer_group_claim(Store& store, BytesView stream, BytesView group,
                                                                   BytesView consumer, int64_t now_ms,
                                                                   int64_t lease_duration_ms) {
  ORVANE_ASSIGN(Loaded loaded, load(store, stream, group, consumer));
  const ConsumerGroupState state = loaded.state.value_or(ConsumerGroupState{});
  // A running lease blocks every consumer, its holder included. A lease with lease_until_ms <=
  // now_ms counts as expired: with lease_until_ms 1000 and now_ms 1000, the claim goes on and may
  // hand the entry to any consumer.
  if (state.leased_offset && state.lease_until_ms > now_ms) return std::optional<Delivery>{};

  auto handle = messaging::Stream::open(store, stream);
  if (!handle) return err(ConsumerGroupError::wrap(Kind::Messaging, handle.error()));
  // Reads at most one entry, the first at or after the group's position.
  auto entries = handle->read_from(state.next_offset, 1);
  if (!entries) return err(ConsumerGroupError::wrap(Kind::Messaging, entries.error()));
  if (entries->empty()) {
    // Only an expired lease is cleared here; a group without a lease and without an entry is left
    // unwritten, so a missing record stays missing.
    if (state.leased_offset) ORVANE_TRY(write(store, loaded.key, without_lease(state)));
    return std::optional<Delivery>{};
  }

  // The duration and the generation are checked only after an entry is found, so an empty stream
  // never reports these overflows.
  const std::optional<int64_t> until = add_duration(now_ms, lease_duration_ms);
  if (!until) return fail(Kind::TimeOverflow);
  // Each delivery gets a new generation, for example 4 becomes 5. The consumer must pass that
  // generation back to ack or nack, so a holder from an older lease fails with GenerationMismatch.
  const std::optional<uint64_t> generation = checked_next(state.lease_generation);
  if (!generation) return fail(Kind::GenerationOverflow);
  messaging::StreamEntry& entry = entries->front();
  // Copying the state keeps next_offset, so a claim never moves the position; only ack and reset
  // do.
  ConsumerGroupState leased = state;
  leased.leased_offset = entry.offset;
  leased.lease_until_ms = *until;
  leased.lease_generation = *generation;
  leased.owner = Bytes(consumer);
  ORVANE_TRY(write(store, loaded.key, leased));
  // The payload is moved out of the read entry, which is not used again.
  return std::optional<Delivery>{Delivery{entry.offset, std::move(entry.payload), *generation, *until}};
}

ConsumerGroupStatus consumer_group_ack(Store& store, BytesView stream, BytesView group, BytesView consumer,
                                       uint64_t offset, uint64_t lease_generation) {
  return settle(store, stream, group, consumer, offset, lease_generation, true);
}

ConsumerGroupStatus consumer_group_nack(Store& store, BytesView stream, BytesView group, BytesView consumer,
                                        uint64_t offset, uint64_t lease_generation) {
  return settle(store, stream, group, consumer, offset, lease_generation, false);
}

ConsumerGroupStatus consumer_group_reset(Store& store, BytesView stream, BytesView group, uint64_t next_offset) {
  ORVANE_ASSIGN(Loaded loaded, load(store, stream, group, std::nullopt));
  // The lease is dropped without checking its owner or time, but the generation is kept.
  ConsumerGroupState next = without_lease(loaded.state.value_or(ConsumerGroupState{}));
  next.next_offset = next_offset;
  return write(store, loaded.key, next);
}

ConsumerGroupResult<ConsumerGroupState> consumer_group_state(const Store& store, BytesView stream, BytesView group) {
  // A group without a record reads as the defaults, and nothing is written.
  ORVANE_ASSIGN(Loaded loaded, load(store, stream, group, std::nullopt));
  return loaded.state.value_or(ConsumerGroupState{});
}

}  // namespace orvane::consumer_group
