#include "storage/engine/cdc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>


namespace orvane::storage::cdc {

std::string_view error_text(ChangeFeedErrorKind kind) {
  using Kind = ChangeFeedErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::Corrupt:
      return "CDC record is corrupt or unsupported";
    case Kind::FieldTooLarge:
      return "CDC field is too large";
  }
  return "CDC error";
}

Bytes change_tx_prefix(uint64_t tx_id) {
  Bytes key;
  key.reserve(kChangeKeySize);
  key.append(kChangePrefix);
  put_u64_be(key, tx_id);
  return key;
}

Bytes change_key(uint64_t tx_id, uint32_t sequence) {
  Bytes key = change_tx_prefix(tx_id);
  put_u32_be(key, sequence);
  return key;
}

ChangeResult<Bytes> encode_change(const ChangeRecord& record) {
  if (static_cast<uint64_t>(record.key.size()) > kU32Max) return fail(ChangeFeedErrorKind::FieldTooLarge);
  if (record.value_len.has_value() != record.value_sha256.has_value()) return fail(ChangeFeedErrorKind::Corrupt);
  ChangeView v;
  v.tx_id = record.tx_id;
  v.sequence = record.sequence;
  v.kind = record.kind;
  v.key = record.key;
  v.value_len = record.value_len;
  if (record.value_sha256) v.digest = reinterpret_cast<const char*>(record.value_sha256->data());
  Bytes out;
  put_change_value(out, v);
  return out;
}

ChangeResult<ChangeRecord> decode_change(BytesView bytes) {
  const std::optional<ChangeView> v = parse_change(bytes);
  if (!v) return fail(ChangeFeedErrorKind::Corrupt);
  ChangeRecord r;
  r.tx_id = v->tx_id;
  r.sequence = v->sequence;
  r.kind = v->kind;
  r.key.assign(v->key);
  r.value_len = v->value_len;
  if (v->value_len) {
    Sha256Digest d{};
    std::memcpy(d.data(), v->digest, d.size());
    r.value_sha256 = d;
  }
  return r;
}

bool change_decodes(BytesView bytes) { return parse_change(bytes).has_value(); }

namespace {

// SHA-256 through one reusable context: hashing many short values this way
// costs a fraction of a one-shot call, which sets up its digest each time.
class Sha256Hasher {
 public:
  Sha256Hasher() : ctx_(algorithm() != nullptr ? EVP_MD_CTX_new() : nullptr) {}
  ~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // Writes the 32-byte digest of `data` to `out`.
  void digest(BytesView data, unsigned char* out) {
    unsigned int n = 0;
    if (ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, algorithm(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == 32) {
      return;
    }
    const Sha256Digest d = sha256(data);
    std::memcpy(out, d.data(), d.size());
  }

 private:
  static const EVP_MD* algorithm() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process's life
    return md;
  }
  EVP_MD_CTX* ctx_;
};

}  // namespace

EngineStatus stage_changes(Transaction& tx) {
  // Only the operations present now are recorded; the change pairs appended
  // below land behind them and are not visited. Indexes are used (not
  // references) because each put_internal may move the operation list. The
  // key and value of each change are built in place, in two reused buffers
  // (the value's kept by the thread).
  const size_t count = tx.operations().size();
  if (count == 0) return {};
  // One context per thread, reused by every commit.
  thread_local Sha256Hasher hasher;
  char key[kChangeKeySize];
  std::memcpy(key, kChangePrefix.data(), kChangePrefix.size());
  for (size_t i = 0; i < 8; ++i) key[16 + i] = static_cast<char>((tx.tx_id() >> (8 * (7 - i))) & 0xFF);
  thread_local Bytes value;
  unsigned char digest[kDigestSize];
  uint64_t sequence = 0;
  for (size_t i = 0; i < count; ++i) {
    const Operation& op = tx.operations()[i];
    if (is_change_key(op.key)) continue;
    if (static_cast<uint64_t>(op.key.size()) > kU32Max) return err(EngineError::of(EngineError::Kind::InvalidOperation));
    const auto seq = static_cast<uint32_t>(sequence);
    for (size_t b = 0; b < 4; ++b) key[24 + b] = static_cast<char>((seq >> (8 * (3 - b))) & 0xFF);
    ChangeView change;
    change.tx_id = tx.tx_id();
    change.sequence = seq;
    change.key = op.key;
    if (op.kind == Operation::Kind::Put) {
      change.value_len = static_cast<uint64_t>(op.value.size());
      hasher.digest(op.value, digest);
      change.digest = reinterpret_cast<const char*>(digest);
    } else {
      change.kind = ChangeKind::Delete;
    }
    value.clear();
    put_change_value(value, change);
    ORVANE_TRY(tx.put_internal(BytesView(key, kChangeKeySize), value));
    if (sequence >= kU32Max) return err(EngineError::of(EngineError::Kind::CounterExhausted));
    ++sequence;
  }
  if (value.capacity() > 64 * 1024) Bytes().swap(value);  // a very long key passed through
  return {};
}

namespace {

// Whether a change record below `bound` (anywhere when there is none) does not
// decode. The change log takes only records that decode, so such a record
// lies in the general map, which holds change records only off the usual
// path (an out-of-order or overwriting write under the prefix): only those
// are visited.
bool undecodable_before(const Store& store, const std::optional<Bytes>& bound) {
  const KvMap& map = store.map();
  for (auto it = map.lower_bound(kChangePrefix); it != map.end(); ++it) {
    const BytesView key = it->first;
    if (!is_change_key(key) || (bound && key >= BytesView(*bound))) break;
    if (!change_decodes(it->second)) return true;
  }
  return false;
}

}  // namespace

ChangeResult<std::vector<ChangeRecord>> changes_after(Store& store, std::optional<uint64_t> after, uint64_t limit) {
  std::vector<ChangeRecord> out;
  if (limit == 0) return out;
  const std::optional<Bytes> from = first_key_after(kChangeKeys, after);
  if (undecodable_before(store, from)) return fail(ChangeFeedErrorKind::Corrupt);
  if (!from) return out;
  bool corrupt = false;
  store.walk(*from, prefix_upper_bound(kChangePrefix), false, [&](BytesView, BytesView value) {
    auto record = decode_change(value);
    if (!record) {
      corrupt = true;
      return false;
    }
    if (after && record->tx_id <= *after) return true;
    out.push_back(std::move(record).value());
    return out.size() < limit;
  });
  if (corrupt) return fail(ChangeFeedErrorKind::Corrupt);
  return out;
}

ChangeResult<std::vector<ChangeRecord>> changes_for_transaction(const Store& store, uint64_t tx_id) {
  std::vector<ChangeRecord> out;
  bool corrupt = false;
  store.walk_prefix(change_tx_prefix(tx_id), false, [&](BytesView, BytesView value) {
    auto record = decode_change(value);
    if (!record) {
      corrupt = true;
      return false;
    }
    out.push_back(std::move(record).value());
    return true;
  });
  if (corrupt) return fail(ChangeFeedErrorKind::Corrupt);
  // Keys order the records by sequence already, unless a value disagrees with its key.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChangeRecord& a, const ChangeRecord& b) { return a.sequence < b.sequence; });
  return out;
}

ChangeResult<uint64_t> prune_changes_through(Store& store, uint64_t through, uint64_t limit) {
  if (limit == 0) return uint64_t{0};
  std::vector<Bytes> doomed;
  bool corrupt = false;
  store.walk_prefix(kChangePrefix, false, [&](BytesView key, BytesView value) {
    const std::optional<ChangeView> record = parse_change(value);
    if (!record) {
      corrupt = true;
      return false;
    }
    if (record->tx_id > through) return false;
    doomed.emplace_back(key);
    return doomed.size() < limit;
  });
  if (corrupt) return fail(ChangeFeedErrorKind::Corrupt);
  if (doomed.empty()) return uint64_t{0};
  auto tx = store.begin_without_cdc();
  if (!tx) return fail_store(std::move(tx).error());
  for (const Bytes& key : doomed) {
    if (auto deleted = tx->delete_internal(key); !deleted) return fail_store(std::move(deleted).error());
  }
  if (auto committed = tx->commit(); !committed) return fail_store(std::move(committed).error());
  return static_cast<uint64_t>(doomed.size());
}

}  // namespace orvane::storage::cdc
