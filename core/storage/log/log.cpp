/*
 * Turns log records and their put and delete payloads into bytes and back. A record is the 4-byte
 * magic, the kind at offset 4, tx_id at 5, sequence at 13, the u32 payload length at 21, the
 * payload from 25 and its CRC-32 at 25 + n. A payload holds a u32 key length, the key and, for a
 * put, the value. The view decoders return slices of their input, and the copying decoders build
 * on them.
 */
#include "storage/log/log.h"

#include "storage/log/checksum.h"

namespace orvane::storage {

Result<Bytes, StoreError> encode_record(RecordKind kind, uint64_t tx_id, uint64_t sequence, BytesView payload) {
  const uint64_t n = payload.size();
  // Past the u32 maximum the length field at offset 21 could not hold n; a 10-byte payload gives a
  // 39-byte record.
  if (n > kU32Max) return err(StoreError{StoreError::Kind::PayloadTooLarge});
  Bytes out;
  out.reserve(static_cast<size_t>(n + kRecordOverhead));
  out.append(kRecordMagic);
  put_u8(out, static_cast<uint8_t>(kind));
  put_u64_le(out, tx_id);
  put_u64_le(out, sequence);
  put_u32_le(out, static_cast<uint32_t>(n));
  out.append(payload);
  put_u32_le(out, record_crc32(out));
  return out;
}

Result<Bytes, StoreError> LogRecord::encode(const LogRecord& record) {
  return encode_record(record.kind, record.tx_id, record.sequence, record.payload);
}

Result<RecordView, StoreError> decode_record_view(BytesView bytes) {
  if (bytes.size() < kRecordOverhead) return err(StoreError{StoreError::Kind::Truncated});
  if (bytes.substr(0, 4) != kRecordMagic) return err(StoreError{StoreError::Kind::InvalidMagic});
  const auto kind = static_cast<uint8_t>(bytes[4]);
  // Only Put, Delete and Commit (1 to 3) are accepted; any other byte is UnknownKind, carrying its
  // value.
  if (kind < 1 || kind > 3) return err(StoreError{StoreError::Kind::UnknownKind, kind});
  const uint64_t n = get_u32_le(bytes.data() + 21);
  // The input must be exactly one record: n is widened to 64 bits, so n + 29 cannot wrap, and any
  // extra or missing byte is Truncated.
  if (static_cast<uint64_t>(bytes.size()) != n + kRecordOverhead) return err(StoreError{StoreError::Kind::Truncated});
  const uint32_t stored = get_u32_le(bytes.data() + kRecordHeadSize + n);
  const uint32_t computed = record_crc32(bytes.substr(0, static_cast<size_t>(kRecordHeadSize + n)));
  if (stored != computed) return err(StoreError{StoreError::Kind::ChecksumMismatch, stored, computed});
  RecordView r;
  r.kind = static_cast<RecordKind>(kind);
  r.tx_id = get_u64_le(bytes.data() + 5);
  r.sequence = get_u64_le(bytes.data() + 13);
  r.payload = bytes.substr(kRecordHeadSize, static_cast<size_t>(n));
  return r;
}

Result<LogRecord, StoreError> LogRecord::decode(BytesView bytes) {
  ORVANE_ASSIGN(RecordView v, decode_record_view(bytes));
  LogRecord r;
  r.kind = v.kind;
  r.tx_id = v.tx_id;
  r.sequence = v.sequence;
  r.payload.assign(v.payload);
  return r;
}

EngineResult<Bytes> encode_put(BytesView key, BytesView value) {
  // Only the key length is checked here; the whole payload's size is left to encode_record, which
  // refuses it past the u32 maximum.
  if (static_cast<uint64_t>(key.size()) > kU32Max) return err(EngineError::of(EngineError::Kind::KeyTooLarge));
  Bytes out;
  out.reserve(4 + key.size() + value.size());
  put_u32_le(out, static_cast<uint32_t>(key.size()));
  out.append(key);
  out.append(value);
  return out;
}

EngineResult<Bytes> encode_delete(BytesView key) {
  if (static_cast<uint64_t>(key.size()) > kU32Max) return err(EngineError::of(EngineError::Kind::KeyTooLarge));
  Bytes out;
  out.reserve(4 + key.size());
  put_u32_le(out, static_cast<uint32_t>(key.size()));
  out.append(key);
  return out;
}

EngineResult<PayloadView> decode_payload_view(RecordKind kind, BytesView payload) {
  const auto invalid = [] { return err(EngineError::of(EngineError::Kind::InvalidOperation)); };
  // A payload too short for its 4-byte key length, or any commit payload, is invalid.
  if (payload.size() < 4 || kind == RecordKind::Commit) return invalid();
  const uint64_t k = get_u32_le(payload.data());
  const uint64_t available = payload.size() - 4;
  // A put's value is whatever follows the key: with k = 3 and 10 payload bytes, the key is bytes 4
  // to 6 and the value the remaining 3.
  if (k > available) return invalid();
  // A delete carries no value, so its key must end the payload exactly.
  if (kind == RecordKind::Delete && k != available) return invalid();
  return PayloadView{payload.substr(4, static_cast<size_t>(k)), payload.substr(static_cast<size_t>(4 + k))};
}

EngineResult<Operation> decode_operation(RecordKind kind, BytesView payload) {
  ORVANE_ASSIGN(PayloadView v, decode_payload_view(kind, payload));
  if (kind == RecordKind::Put) return Operation::copy_of(Operation::Kind::Put, v.key, v.value);
  // Any kind other than Put reaching here is Delete, since commits were rejected by
  // decode_payload_view.
  return Operation::copy_of(Operation::Kind::Delete, v.key, {});
}

}  // namespace orvane::storage
