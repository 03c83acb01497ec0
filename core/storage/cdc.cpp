#include "storage/cdc.h"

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

EngineStatus stage_changes(Transaction& tx) {
  // Only the operations present now are recorded; the change pairs appended
  // below land behind them and are not visited. Indexes are used (not
  // references) because each put_internal may move the operation list.
  const size_t count = tx.operations().size();
  uint64_t sequence = 0;
  for (size_t i = 0; i < count; ++i) {
    ChangeRecord record;
    {
      const Operation& op = tx.operations()[i];
      if (is_change_key(op.key)) continue;
      record.tx_id = tx.tx_id();
      record.sequence = static_cast<uint32_t>(sequence);
      record.key = op.key;
      if (op.kind == Operation::Kind::Put) {
        record.kind = ChangeKind::Put;
        record.value_len = static_cast<uint64_t>(op.value.size());
        record.value_sha256 = sha256(op.value);
      } else {
        record.kind = ChangeKind::Delete;
      }
    }
    auto value = encode_change(record);
    if (!value) return err(EngineError::of(EngineError::Kind::InvalidOperation));
    ORVANE_TRY(tx.put_internal(change_key(record.tx_id, record.sequence), value.value()));
    if (sequence >= kU32Max) return err(EngineError::of(EngineError::Kind::CounterExhausted));
    ++sequence;
  }
  return {};
}

}  // namespace orvane::storage::cdc
