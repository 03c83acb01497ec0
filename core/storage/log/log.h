#pragma once
// Log records: the checksummed entries that follow the header. Layout (little
// endian): "MLX1", kind u8, tx_id u64, sequence u64, payload length u32,
// payload, then the CRC-32 of everything before it.

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/memory/operation.h"

namespace orvane::storage {

inline constexpr std::string_view kRecordMagic{"MLX1", 4};
// Bytes before the payload: magic, kind, tx_id, sequence, length.
inline constexpr uint64_t kRecordHeadSize = 25;
// Head plus the trailing CRC: the size of a record with an empty payload.
inline constexpr uint64_t kRecordOverhead = 29;

enum class RecordKind : uint8_t { Put = 1, Delete = 2, Commit = 3 };

struct LogRecord {
  Bytes payload;
  uint64_t tx_id = 0;
  uint64_t sequence = 0;
  RecordKind kind = RecordKind::Commit;

  // The n + 29 bytes of the record; PayloadTooLarge past the u32 maximum.
  static Result<Bytes, StoreError> encode(const LogRecord& record);
  // Decodes exactly one record's bytes; checks length, magic, kind, length
  // field and checksum in that order.
  static Result<LogRecord, StoreError> decode(BytesView bytes);

  bool operator==(const LogRecord&) const = default;
};

// One decoded record whose payload still lies in the input buffer.
struct RecordView {
  RecordKind kind = RecordKind::Commit;
  uint64_t tx_id = 0;
  uint64_t sequence = 0;
  BytesView payload;
};
// As LogRecord::decode, without copying the payload.
Result<RecordView, StoreError> decode_record_view(BytesView bytes);

// Encodes a record straight from its parts (what LogRecord::encode does without
// first copying the payload into a LogRecord).
Result<Bytes, StoreError> encode_record(RecordKind kind, uint64_t tx_id, uint64_t sequence, BytesView payload);

// Put payload: u32 key length, key, value. KeyTooLarge past the u32 maximum.
EngineResult<Bytes> encode_put(BytesView key, BytesView value);
// Delete payload: u32 key length, key. KeyTooLarge past the u32 maximum.
EngineResult<Bytes> encode_delete(BytesView key);
// A put or delete payload read in place: views into the payload.
struct PayloadView {
  BytesView key;
  BytesView value;  // empty for a delete
};
// As decode_operation, without copying key or value.
EngineResult<PayloadView> decode_payload_view(RecordKind kind, BytesView payload);

// Reads a put or delete payload back into an operation; InvalidOperation when
// the payload does not fit its key length (a delete must end with its key).
EngineResult<Operation> decode_operation(RecordKind kind, BytesView payload);

}  // namespace orvane::storage
