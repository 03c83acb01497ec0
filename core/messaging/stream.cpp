#include "messaging/stream.h"

#include <algorithm>
#include <set>
#include <span>

#include "common/checked.h"
#include "common/names.h"
#include "storage/derived/derived.h"

namespace orvane::messaging {

using storage::Store;

std::string_view error_text(MessagingErrorKind kind) {
  using Kind = MessagingErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyName:
      return "stream/topic/subscription name must not be empty";
    case Kind::NameTooLong:
      return "stream/topic/subscription name is too long";
    case Kind::PayloadTooLarge:
      return "stream payload is too large";
    case Kind::OffsetExhausted:
      return "stream offset exhausted";
    case Kind::CorruptMetadata:
      return "stream metadata is corrupt";
    case Kind::CorruptEntry:
      return "stream entry is corrupt or unsupported";
    case Kind::CursorRegression:
      return "subscription cursor cannot regress from {0} to {1}";
  }
  return "messaging error";
}

namespace {

using Kind = MessagingError::Kind;

// Entries a read makes room for at once; longer reads grow as they go.
constexpr uint64_t kReadReserve = 256;

// The stream error of a failed append body. Under Stream::append only Store
// can arise (the name, counter and value were checked first); the rest map to
// their stream meaning all the same.
MessagingError from_staged(const StagedWriteError& e) {
  return own_error<MessagingError>(e, {Kind::Store, Kind::EmptyName, Kind::NameTooLong, Kind::PayloadTooLarge,
                                       Kind::CorruptMetadata, Kind::OffsetExhausted});
}

Bytes encode_u64(uint64_t v) {
  Bytes out;
  put_u64_le(out, v);
  return out;
}

// A counter or cursor: absent reads as 0; any length but 8 is CorruptMetadata.
MessagingResult<uint64_t> read_u64(const Store& store, BytesView key) {
  const auto value = store.get(key);
  if (!value) return uint64_t{0};
  if (value->size() != 8) return fail(Kind::CorruptMetadata);
  return get_u64_le(value->data());
}

// The malformed entry keys of every stream, kept current by each commit under
// the stream prefix. Normally empty: only foreign writes to internal keys make
// such keys. A read asks it whether its stream has one below the read's first
// key, the part of the stream the read's range walk does not visit.
class MalformedEntryKeys final : public storage::DerivedIndex {
 public:
  explicit MalformedEntryKeys(const Store& store) : DerivedIndex(Bytes(kStreamPrefix)) {
    store.walk_prefix(kStreamPrefix, false, [&](BytesView key, BytesView) {
      if (is_malformed_entry_key(key)) keys_.emplace(key);
      return true;
    });
  }

  void on_commit(std::span<const storage::CommittedChange> changes) noexcept override {
    try {
      for (const storage::CommittedChange& c : changes) {
        if (!is_malformed_entry_key(c.key)) continue;
        if (c.value) {
          keys_.emplace(c.key);
        } else if (auto it = keys_.find(c.key); it != keys_.end()) {
          keys_.erase(it);
        }
      }
    } catch (...) {
      mark_stale();
    }
  }

  // Whether a malformed key under `entry_prefix` sorts before `bound`.
  bool any_before(BytesView entry_prefix, BytesView bound) const {
    auto it = keys_.lower_bound(entry_prefix);
    return it != keys_.end() && starts_with(*it, entry_prefix) && BytesView(*it) < bound;
  }

 private:
  std::set<Bytes, std::less<>> keys_;
};

}  // namespace

MessagingResult<Bytes> tuple_key(BytesView prefix, std::initializer_list<BytesView> components) {
  size_t size = prefix.size();
  for (BytesView c : components) {
    if (!fits_u32_length(c)) return fail(Kind::NameTooLong);
    size += 4 + c.size();
  }
  Bytes key;
  key.reserve(size);
  key.append(prefix);
  for (BytesView c : components) put_key_component(key, c);
  return key;
}

MessagingResult<Bytes> subscription_key(BytesView topic, BytesView subscription) {
  if (subscription.empty()) return fail(Kind::EmptyName);
  return tuple_key(kSubscriptionPrefix, {topic, subscription});
}

MessagingResult<Bytes> encode_entry(BytesView payload) {
  if (!fits_u32_length(payload)) return fail(Kind::PayloadTooLarge);
  Bytes value;
  value.reserve(kEntryHeaderSize + payload.size());
  put_u8(value, 1);
  put_lp_bytes(value, payload);
  return value;
}

MessagingResult<BytesView> decode_entry(BytesView value) {
  if (value.size() < kEntryHeaderSize || static_cast<uint8_t>(value[0]) != 1 ||
      value.size() - kEntryHeaderSize != uint64_t{get_u32_le(value.data() + 1)}) {
    return fail(Kind::CorruptEntry);
  }
  return value.substr(kEntryHeaderSize);
}

bool is_malformed_entry_key(BytesView key) {
  const size_t name_at = kStreamPrefix.size() + 4;
  if (key.size() < name_at || !starts_with(key, kStreamPrefix)) return false;
  const uint64_t prefix_size = name_at + uint64_t{get_u32_be(key.data() + kStreamPrefix.size())} + kEntryInfix.size();
  if (key.size() < prefix_size || key.substr(prefix_size - kEntryInfix.size(), kEntryInfix.size()) != kEntryInfix) {
    return false;
  }
  return key.size() != prefix_size + 8;
}

// ---- Stream -------------------------------------------------------------------

Stream::Stream(Store& store, Bytes name, Bytes base)
    : store_(&store), name_(std::move(name)), next_key_(base), entry_prefix_(std::move(base)) {
  next_key_.append(kNextSuffix);
  entry_prefix_.append(kEntryInfix);
}

MessagingResult<Stream> Stream::open(Store& store, BytesView name) {
  if (auto bad = check_name(name, Kind::EmptyName, Kind::NameTooLong)) return fail(*bad);
  ORVANE_ASSIGN(Bytes base, tuple_key(kStreamPrefix, {name}));
  return Stream(store, Bytes(name), std::move(base));
}

Bytes Stream::entry_key(uint64_t offset) const {
  Bytes key;
  key.reserve(entry_prefix_.size() + 8);
  key.append(entry_prefix_);
  put_u64_be(key, offset);
  return key;
}

MessagingResult<uint64_t> Stream::next_offset() const { return read_u64(*store_, next_key_); }

MessagingResult<std::optional<uint64_t>> Stream::tail_offset() const {
  ORVANE_ASSIGN(const uint64_t next, next_offset());
  if (next == 0) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{next - 1};
}

MessagingResult<uint64_t> Stream::append(BytesView payload) {
  // The committed counter and the value are judged before the transaction
  // begins, so that a refused append begins none; append_in then reads the
  // same counter through it.
  ORVANE_ASSIGN(const uint64_t offset, next_offset());
  if (!checked_next(offset)) return fail(Kind::OffsetExhausted);
  ORVANE_ASSIGN(const Bytes value, encode_entry(payload));
  auto tx = store_->begin();
  if (!tx) return fail_store(std::move(tx).error());
  auto appended = append_in(*tx, value);
  if (!appended) return err(from_staged(appended.error()));
  if (auto r = tx->commit(); !r) return fail_store(std::move(r).error());
  return *appended;
}

StagedResult<uint64_t> Stream::append_in(storage::Transaction& tx, BytesView value) const {
  ORVANE_ASSIGN(const uint64_t offset, take_counter(tx, next_key_, 0));
  if (auto r = tx.put_internal(entry_key(offset), value); !r) return fail_store(std::move(r).error());
  return offset;
}

StagedResult<uint64_t> append_stream(storage::Transaction& tx, BytesView name, BytesView payload) {
  auto stream = Stream::open(tx.store(), name);
  if (!stream) {
    const bool empty = stream.error().kind == Kind::EmptyName;
    return fail(empty ? StagedWriteError::Kind::EmptyName : StagedWriteError::Kind::NameTooLong);
  }
  auto value = encode_entry(payload);
  if (!value) return fail(StagedWriteError::Kind::PayloadTooLarge);
  return stream->append_in(tx, *value);
}

MessagingResult<std::vector<StreamEntry>> Stream::read_from(uint64_t from, uint64_t limit) const {
  std::vector<StreamEntry> out;
  if (limit == 0) return out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, kReadReserve)));
  const Bytes first = entry_key(from);
  // Below `first` every key of the stream is either an entry that the read
  // skips or a malformed key, which fails the read before anything else can.
  if (storage::derived_index<MalformedEntryKeys>(*store_).any_before(entry_prefix_, first)) {
    return fail(Kind::CorruptMetadata);
  }
  // From `first` on, the walk meets keys in the order the read judges them.
  std::optional<Kind> failure;
  const size_t entry_key_size = entry_prefix_.size() + 8;
  store_->walk(first, prefix_upper_bound(entry_prefix_), false, [&](BytesView key, BytesView value) {
    if (key.size() != entry_key_size) {
      failure = Kind::CorruptMetadata;
      return false;
    }
    auto payload = decode_entry(value);
    if (!payload) {
      failure = Kind::CorruptEntry;
      return false;
    }
    out.push_back(StreamEntry{get_u64_be(key.data() + entry_prefix_.size()), Bytes(*payload)});
    return out.size() < limit;
  });
  if (failure) return fail(*failure);
  return out;
}

// ---- Topic --------------------------------------------------------------------

MessagingResult<Topic> Topic::open(Store& store, BytesView name) {
  ORVANE_ASSIGN(Stream stream, Stream::open(store, name));
  return Topic(std::move(stream));
}

MessagingResult<uint64_t> Topic::read_cursor(BytesView key) const { return read_u64(*store_, key); }

MessagingResult<std::vector<StreamEntry>> Topic::poll(BytesView subscription, uint64_t limit) const {
  ORVANE_ASSIGN(const Bytes key, subscription_key(name_, subscription));
  ORVANE_ASSIGN(const uint64_t cursor, read_cursor(key));
  return read_from(cursor, limit);
}

MessagingResult<uint64_t> Topic::acknowledge_through(BytesView subscription, uint64_t offset) {
  ORVANE_ASSIGN(const Bytes key, subscription_key(name_, subscription));
  ORVANE_ASSIGN(const uint64_t current, read_cursor(key));
  const std::optional<uint64_t> next = checked_next(offset);
  if (!next) return fail(Kind::OffsetExhausted);
  if (*next < current) return err(MessagingError::with_values(Kind::CursorRegression, current, *next));
  if (auto r = store_->put_internal(key, encode_u64(*next)); !r) return fail_store(std::move(r).error());
  return *next;
}

MessagingStatus Topic::reset_subscription(BytesView subscription, uint64_t next_offset) {
  ORVANE_ASSIGN(const Bytes key, subscription_key(name_, subscription));
  if (auto r = store_->put_internal(key, encode_u64(next_offset)); !r) return fail_store(std::move(r).error());
  return {};
}

MessagingResult<uint64_t> Topic::subscription_state(BytesView subscription) const {
  ORVANE_ASSIGN(const Bytes key, subscription_key(name_, subscription));
  return read_cursor(key);
}

}  // namespace orvane::messaging
