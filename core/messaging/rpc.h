#pragma once
// RPC through the store: a requester writes a request (method, payload,
// creation time, optional deadline), alone or inside the same engine
// transaction as other changes; a responder lists pending requests and answers
// one, which removes the request and stores the response in one transaction;
// the requester reads the response and acknowledges it, which deletes it. An
// expiry pass, run by the caller with the current time, answers every request
// whose deadline has been reached with an error response.
//
// A request is identified by (tx_id, nonce): the id of the writing transaction
// and 16 random bytes; its response keeps that id. Keys (big-endian id, so key
// order is tx id, then nonce bytes):
//   request   37 bytes: 0xFF "mlx:rpc:req:" tx_id nonce
//   response  38 bytes: 0xFF "mlx:rpc:resp:" tx_id nonce
// Request value (little endian): 1, tx_id u64, nonce, created_at_ms i64,
// deadline flag u8 (0 absent, 1 present) [+ deadline_ms i64], method (u32
// length + bytes), payload (u32 length + bytes).
// Response value: 1, tx_id u64, nonce, completed_at_ms i64, is_error u8 (0 or
// 1), payload (u32 length + bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"
#include "storage/engine/tx_keyed_records.h"

namespace orvane::rpc {

inline constexpr std::string_view kRequestPrefix = storage::kRpcRequestKeys.prefix;
inline constexpr std::string_view kResponsePrefix = storage::kRpcResponseKeys.prefix;
inline constexpr size_t kNonceSize = 16;
// The payload of the error response that answers an expired request.
inline constexpr std::string_view kDeadlineExceeded = "deadline exceeded";

struct RpcId {
  uint64_t tx_id = 0;
  Bytes nonce;  // 16 bytes

  bool operator==(const RpcId&) const = default;
};

struct RpcRequest {
  uint64_t tx_id = 0;
  Bytes nonce;
  int64_t created_at_ms = 0;
  std::optional<int64_t> deadline_ms;
  Bytes method;
  Bytes payload;

  bool operator==(const RpcRequest&) const = default;
};

struct RpcResponse {
  uint64_t tx_id = 0;  // of the request answered
  Bytes nonce;         // of the request answered
  int64_t completed_at_ms = 0;
  bool is_error = false;
  Bytes payload;

  bool operator==(const RpcResponse&) const = default;
};

struct RpcExpireReport {
  uint64_t scanned = 0;  // requests stored when the pass began
  uint64_t expired = 0;  // requests the pass answered
};

enum class RpcErrorKind : uint8_t {
  Store = 0,
  EmptyMethod = 1,
  FieldTooLarge = 2,
  CorruptRecord = 3,
  RequestNotFound = 4,
  ResponseExists = 5,
  Entropy = 6,
};
std::string_view error_text(RpcErrorKind kind);
using RpcError = storage::DomainError<RpcErrorKind>;

template <class T>
using RpcResult = Result<T, RpcError>;
using RpcStatus = Status<RpcError>;

// The keys of id (tx_id, nonce); `nonce` is 16 bytes.
Bytes request_key(uint64_t tx_id, BytesView nonce);
Bytes response_key(uint64_t tx_id, BytesView nonce);

// Values of the layouts above. FieldTooLarge when the method or a payload does
// not fit a u32 length; the method is not checked for emptiness here.
RpcResult<Bytes> encode_request(const RpcRequest& request);
RpcResult<Bytes> encode_response(const RpcResponse& response);
// CorruptRecord unless the value is exactly one record of its layout, with a
// flag byte of 0 or 1 and, for a request, a non-empty method. The ids are the
// value's own.
RpcResult<RpcRequest> decode_request(BytesView value);
RpcResult<RpcResponse> decode_response(BytesView value);

// Writes one request into `tx` (uncommitted) with the transaction's id and a
// fresh nonce. EmptyMethod before anything is drawn or written; Entropy;
// FieldTooLarge; Store for the write. Every request and outbox event a
// transaction writes shares its tx id.
[[nodiscard]] RpcResult<RpcId> request_rpc(storage::Transaction& tx, BytesView method, BytesView payload,
                                           int64_t created_at_ms, std::optional<int64_t> deadline_ms);

// request_rpc in a transaction of its own, committed. The transaction is begun
// first, so a refused call still uses up one transaction id.
[[nodiscard]] RpcResult<RpcId> submit_rpc_request(storage::Store& store, BytesView method, BytesView payload,
                                                  int64_t created_at_ms, std::optional<int64_t> deadline_ms);

// Answers a pending request: one transaction deletes the request and stores
// the response. The request's value is not read, so its deadline plays no part.
// Without a pending request nothing is begun: ResponseExists when the response
// is stored, else RequestNotFound.
[[nodiscard]] RpcStatus respond_rpc(storage::Store& store, uint64_t tx_id, BytesView nonce, BytesView payload,
                                    int64_t completed_at_ms, bool is_error);

// The stored response, or nothing; CorruptRecord when it does not decode.
[[nodiscard]] RpcResult<std::optional<RpcResponse>> get_rpc_response(const storage::Store& store, uint64_t tx_id,
                                                                     BytesView nonce);

// Deletes the response in a transaction of its own and gives true; false, with
// nothing begun, when none is stored. The value is not decoded.
[[nodiscard]] RpcResult<bool> ack_rpc_response(storage::Store& store, uint64_t tx_id, BytesView nonce);

// Up to `limit` pending requests (every one for a limit of 0) of the
// transactions after `after` (from the first when absent), in key order,
// overdue ones included. A page may end inside one transaction's requests;
// passing its id as the next `after` skips the rest of them. CorruptRecord
// when a request that does not decode lies before the end of the page, also
// one that `after` skips. Seeks to its position and visits only the requests
// it returns.
[[nodiscard]] RpcResult<std::vector<RpcRequest>> pending_rpc_requests_after(storage::Store& store,
                                                                           std::optional<uint64_t> after,
                                                                           uint64_t limit);

// Answers, in key order, up to `limit` requests (none for a limit of 0) whose
// deadline is at or before `now_ms`, each as respond_rpc does with the id from
// its value, payload "deadline exceeded", completed_at_ms = now_ms and is_error
// set, and each in a transaction of its own committed before the next. Requests
// without a deadline or due later are passed over without being visited.
// CorruptRecord when a request that does not decode lies before the point
// where the pass stops; an error ends the pass, and the answers already given
// stay. `scanned` counts every request stored at the start.
[[nodiscard]] RpcResult<RpcExpireReport> expire_rpc_requests(storage::Store& store, int64_t now_ms, uint64_t limit);

}  // namespace orvane::rpc
