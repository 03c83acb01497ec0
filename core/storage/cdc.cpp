#include "storage/cdc.h"

#include <openssl/evp.h>

#include <cstring>

namespace orvane::storage::cdc {

std::string ChangeFeedError::message() const {
  switch (kind) {
    case Kind::Store:
      return "store error: " + store.message();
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
  if (static_cast<uint64_t>(record.key.size()) > kU32Max) return err(ChangeFeedError{ChangeFeedError::Kind::FieldTooLarge});
  if (record.value_len.has_value() != record.value_sha256.has_value()) return err(ChangeFeedError::corrupt());
  Bytes out;
  out.reserve(59 + record.key.size());
  put_u8(out, 1);
  put_u64_le(out, record.tx_id);
  put_u32_le(out, record.sequence);
  put_u8(out, static_cast<uint8_t>(record.kind));
  put_lp_bytes(out, record.key);
  if (record.value_len) {
    put_u8(out, 1);
    put_u64_le(out, *record.value_len);
    out.append(digest_view(*record.value_sha256));
  } else {
    put_u8(out, 0);
  }
  return out;
}

ChangeResult<uint8_t> Cursor::u8() {
  if (remaining() < 1) return err(ChangeFeedError::corrupt());
  return static_cast<uint8_t>(data_[pos_++]);
}

ChangeResult<BytesView> Cursor::fixed(uint64_t n) {
  if (remaining() < n) return err(ChangeFeedError::corrupt());
  BytesView out = data_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

ChangeResult<BytesView> Cursor::bytes() {
  ORVANE_ASSIGN(BytesView len, fixed(4));
  return fixed(get_u32_le(len.data()));
}

ChangeResult<ChangeRecord> decode_change(BytesView bytes) {
  const auto corrupt = [] { return err(ChangeFeedError::corrupt()); };
  if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != 1) return corrupt();
  if (bytes.size() < 14) return corrupt();
  ChangeRecord r;
  r.tx_id = get_u64_le(bytes.data() + 1);
  r.sequence = get_u32_le(bytes.data() + 9);
  const auto kind = static_cast<uint8_t>(bytes[13]);
  if (kind > 1) return corrupt();
  r.kind = static_cast<ChangeKind>(kind);
  Cursor cur(bytes.substr(14));
  ORVANE_ASSIGN(BytesView key, cur.bytes());
  r.key.assign(key);
  ORVANE_ASSIGN(uint8_t presence, cur.u8());
  if (presence == 0) {
    if (r.kind != ChangeKind::Delete || cur.remaining() != 0) return corrupt();
    return r;
  }
  if (presence == 1) {
    if (r.kind != ChangeKind::Put || cur.remaining() != 40) return corrupt();
    ORVANE_ASSIGN(BytesView len, cur.fixed(8));
    ORVANE_ASSIGN(BytesView digest, cur.fixed(32));
    r.value_len = get_u64_le(len.data());
    Sha256Digest d{};
    std::memcpy(d.data(), digest.data(), d.size());
    r.value_sha256 = d;
    return r;
  }
  return corrupt();
}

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
  // (the value's kept by the thread), with the layout encode_change writes.
  const size_t count = tx.operations().size();
  if (count == 0) return {};
  // One context per thread, reused by every commit.
  thread_local Sha256Hasher hasher;
  char key[kChangeKeySize];
  std::memcpy(key, kChangePrefix.data(), kChangePrefix.size());
  for (size_t i = 0; i < 8; ++i) key[16 + i] = static_cast<char>((tx.tx_id() >> (8 * (7 - i))) & 0xFF);
  thread_local Bytes value;
  uint64_t sequence = 0;
  for (size_t i = 0; i < count; ++i) {
    const Operation& op = tx.operations()[i];
    if (is_change_key(op.key)) continue;
    if (static_cast<uint64_t>(op.key.size()) > kU32Max) return err(EngineError::of(EngineError::Kind::InvalidOperation));
    const auto seq = static_cast<uint32_t>(sequence);
    for (size_t b = 0; b < 4; ++b) key[24 + b] = static_cast<char>((seq >> (8 * (3 - b))) & 0xFF);
    const bool is_put = op.kind == Operation::Kind::Put;
    value.clear();
    value.reserve(59 + op.key.size());
    put_u8(value, 1);
    put_u64_le(value, tx.tx_id());
    put_u32_le(value, seq);
    put_u8(value, static_cast<uint8_t>(is_put ? ChangeKind::Put : ChangeKind::Delete));
    put_lp_bytes(value, op.key);
    if (is_put) {
      put_u8(value, 1);
      put_u64_le(value, static_cast<uint64_t>(op.value.size()));
      const size_t at = value.size();
      value.resize(at + 32);
      hasher.digest(op.value, reinterpret_cast<unsigned char*>(value.data() + at));
    } else {
      put_u8(value, 0);
    }
    ORVANE_TRY(tx.put_internal(BytesView(key, kChangeKeySize), value));
    if (sequence >= kU32Max) return err(EngineError::of(EngineError::Kind::CounterExhausted));
    ++sequence;
  }
  if (value.capacity() > 64 * 1024) Bytes().swap(value);  // a very long key passed through
  return {};
}

}  // namespace orvane::storage::cdc
