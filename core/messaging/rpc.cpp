/*
 * Stores RPC requests and responses as engine records and moves a request through its life:
 * request_rpc writes it, pending_rpc_requests_after lists it, answer replaces it with its
 * response, and the requester reads and then deletes the response. RequestIndex, a derived index
 * over the request prefix, counts requests, reports those that do not decode and keeps deadlines
 * in TimedKeys, so expire_rpc_requests reaches due requests without scanning. Every value goes
 * through the encode_*_parts helpers and parse_request or decode_response, and every key through
 * id_key.
 */
#include "messaging/rpc.h"

#include <utility>

#include "common/names.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/record_index.h"
#include "storage/derived/timed_keys.h"

namespace orvane::rpc {

using storage::Store;
using storage::Transaction;

std::string_view error_text(RpcErrorKind kind) {
  using Kind = RpcErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyMethod:
      return "RPC method cannot be empty";
    case Kind::FieldTooLarge:
      return "RPC field is too large";
    case Kind::CorruptRecord:
      return "RPC record is corrupt";
    case Kind::RequestNotFound:
      return "RPC request was not found";
    case Kind::ResponseExists:
      return "RPC response already exists";
    case Kind::Entropy:
      return "operating-system entropy is unavailable";
  }
  // Reached only for a value outside the enumerators, since every listed kind returns above.
  return "RPC error";
}

namespace {

// A stored request read in place: views into the value.
struct RequestView {
  uint64_t tx_id = 0;
  BytesView nonce;
  int64_t created_at_ms = 0;
  std::optional<int64_t> deadline_ms;
  BytesView method;
  BytesView payload;
};

std::optional<RequestView> parse_request(BytesView value) {
  Reader in(value);
  uint8_t format = 0;
  bool has_deadline = false;
  RequestView r;
  // Fields are read in their stored order; the first failing read, or a format other than 1, ends
  // the parse with nothing.
  if (!in.u8(format) || format != 1 || !in.u64(r.tx_id) || !in.raw(kNonceSize, r.nonce) ||
      !in.i64(r.created_at_ms) || !in.flag(has_deadline)) {
    return std::nullopt;
  }
  if (has_deadline) {
    int64_t deadline = 0;
    if (!in.i64(deadline)) return std::nullopt;
    r.deadline_ms = deadline;
  }
  // at_end refuses trailing bytes, so the value must be exactly one record; an empty method is
  // refused as well, matching request_rpc, which never writes one.
  if (!in.lp_bytes(r.method) || !in.lp_bytes(r.payload) || !in.at_end() || r.method.empty()) return std::nullopt;
  return r;
}

RpcResult<Bytes> encode_request_parts(uint64_t tx_id, BytesView nonce, int64_t created_at_ms,
                                      std::optional<int64_t> deadline_ms, BytesView method, BytesView payload) {
  if (!fits_u32_length(method) || !fits_u32_length(payload)) return fail(RpcError::Kind::FieldTooLarge);
  Bytes out;
  // 50 = format 1 + tx id 8 + nonce 16 + created 8 + flag 1 + deadline 8 + two u32 lengths 8, the
  // largest fixed part.
  out.reserve(50 + method.size() + payload.size());
  put_u8(out, 1);
  put_u64_le(out, tx_id);
  out.append(nonce);
  put_i64_le(out, created_at_ms);
  put_u8(out, deadline_ms ? 1 : 0);
  if (deadline_ms) put_i64_le(out, *deadline_ms);
  put_lp_bytes(out, method);
  put_lp_bytes(out, payload);
  return out;
}

RpcResult<Bytes> encode_response_parts(uint64_t tx_id, BytesView nonce, int64_t completed_at_ms, bool is_error,
                                       BytesView payload) {
  if (!fits_u32_length(payload)) return fail(RpcError::Kind::FieldTooLarge);
  Bytes out;
  // 38 = format 1 + tx id 8 + nonce 16 + completed 8 + is_error 1 + the 4-byte payload length.
  out.reserve(38 + payload.size());
  put_u8(out, 1);
  put_u64_le(out, tx_id);
  out.append(nonce);
  put_i64_le(out, completed_at_ms);
  put_u8(out, is_error ? 1 : 0);
  put_lp_bytes(out, payload);
  return out;
}

// The pending requests: how many, which do not decode, and which are due.
// Requests with a deadline are kept by deadline, and those due at the time of
// the last advance_to also in key order, so that an expiry run with a rising
// clock finds its due requests without visiting the others.
class RequestIndex final : public storage::RecordIndex {
 public:
  explicit RequestIndex(const Store& store) : RecordIndex(Bytes(kRequestPrefix)) { build(store); }

  // Makes the due set hold exactly the requests due at `now_ms`. May throw
  // std::bad_alloc, leaving the index exact.
  void advance_to(int64_t now_ms) { deadlines_.advance_to(now_ms); }

  // The first due request after `after` in key order (from the first when
  // absent), or null. Valid until the next commit.
  const Bytes* next_due(const std::optional<Bytes>& after) const {
    return deadlines_.next_due(after ? std::optional<BytesView>(*after) : std::nullopt);
  }

 private:
  // False reports a value that parse_request refuses. A request rewritten without a deadline must
  // leave the timed set, hence the erase.
  bool stored(BytesView key, BytesView value) override {
    const std::optional<RequestView> request = parse_request(value);
    if (!request) return false;
    if (request->deadline_ms) {
      deadlines_.set(key, *request->deadline_ms);
    } else {
      deadlines_.erase(key);
    }
    return true;
  }

  // Dropping a deleted request from the deadline set keeps an answered request from being found
  // due again.
  void removed(BytesView key) noexcept override { deadlines_.erase(key); }

  storage::TimedKeys deadlines_;
};

// Answers a pending request: deletes it and stores its response, in one
// transaction; ResponseExists or RequestNotFound, with nothing begun, when it
// is not pending.
RpcStatus answer(Store& store, uint64_t tx_id, BytesView nonce, BytesView payload, int64_t completed_at_ms,
                 bool is_error) {
  const Bytes request = request_key(tx_id, nonce);
  const Bytes response = response_key(tx_id, nonce);
  // Both existence checks come before begin, so a refused answer starts no transaction; a missing
  // request with no response gives RequestNotFound.
  if (!store.contains_key(request)) {
    return fail(store.contains_key(response) ? RpcError::Kind::ResponseExists : RpcError::Kind::RequestNotFound);
  }
  auto tx = store.begin();
  if (!tx) return fail_store(std::move(tx).error());
  ORVANE_ASSIGN(Bytes value, encode_response_parts(tx_id, nonce, completed_at_ms, is_error, payload));
  // The request is deleted and the response put in the same transaction, so one commit applies
  // both.
  if (auto deleted = tx->delete_internal(request); !deleted) return fail_store(std::move(deleted).error());
  if (auto put = tx->put_internal(response, value); !put) return fail_store(std::move(put).error());
  if (auto committed = tx->commit(); !committed) return fail_store(std::move(committed).error());
  return {};
}

Bytes id_key(std::string_view prefix, size_t size, uint64_t tx_id, BytesView nonce) {
  Bytes key;
  key.reserve(size);
  key.append(prefix);
  // A big-endian tx id makes key order follow numeric tx id. For example, a request key is the
  // 13-byte prefix, 8 id bytes and 16 nonce bytes, 37 in all.
  put_u64_be(key, tx_id);
  key.append(nonce);
  return key;
}

}  // namespace

Bytes request_key(uint64_t tx_id, BytesView nonce) {
  return id_key(kRequestPrefix, storage::kRpcRequestKeys.key_size, tx_id, nonce);
}

Bytes response_key(uint64_t tx_id, BytesView nonce) {
  return id_key(kResponsePrefix, storage::kRpcResponseKeys.key_size, tx_id, nonce);
}

RpcResult<Bytes> encode_request(const RpcRequest& r) {
  return encode_request_parts(r.tx_id, r.nonce, r.created_at_ms, r.deadline_ms, r.method, r.payload);
}

RpcResult<Bytes> encode_response(const RpcResponse& r) {
  return encode_response_parts(r.tx_id, r.nonce, r.completed_at_ms, r.is_error, r.payload);
}

RpcResult<RpcRequest> decode_request(BytesView value) {
  const std::optional<RequestView> v = parse_request(value);
  if (!v) return fail(RpcError::Kind::CorruptRecord);
  return RpcRequest{v->tx_id, Bytes(v->nonce), v->created_at_ms, v->deadline_ms, Bytes(v->method), Bytes(v->payload)};
}

RpcResult<RpcResponse> decode_response(BytesView value) {
  Reader in(value);
  uint8_t format = 0;
  bool is_error = false;
  RpcResponse r;
  BytesView nonce, payload;
  if (!in.u8(format) || format != 1 || !in.u64(r.tx_id) || !in.raw(kNonceSize, nonce) ||
      !in.i64(r.completed_at_ms) || !in.flag(is_error) || !in.lp_bytes(payload) || !in.at_end()) {
    return fail(RpcError::Kind::CorruptRecord);
  }
  r.nonce.assign(nonce);
  r.is_error = is_error;
  r.payload.assign(payload);
  return r;
}

RpcResult<RpcId> request_rpc(Transaction& tx, BytesView method, BytesView payload, int64_t created_at_ms,
                             std::optional<int64_t> deadline_ms) {
  if (method.empty()) return fail(RpcError::Kind::EmptyMethod);
  // Checking the method first means no entropy is drawn for a refused call.
  auto nonce = storage::random_id();
  if (!nonce) return fail(RpcError::Kind::Entropy);
  ORVANE_ASSIGN(Bytes value, encode_request_parts(tx.tx_id(), *nonce, created_at_ms, deadline_ms, method, payload));
  // The key and the value both carry tx.tx_id(), so the returned RpcId names the stored record.
  if (auto put = tx.put_internal(request_key(tx.tx_id(), *nonce), value); !put) {
    return fail_store(std::move(put).error());
  }
  return RpcId{tx.tx_id(), std::move(nonce).value()};
}

RpcResult<RpcId> submit_rpc_request(Store& store, BytesView method, BytesView payload, int64_t created_at_ms,
                                    std::optional<int64_t> deadline_ms) {
  auto tx = store.begin();
  if (!tx) return fail_store(std::move(tx).error());
  ORVANE_ASSIGN(RpcId id, request_rpc(*tx, method, payload, created_at_ms, deadline_ms));
  if (auto committed = tx->commit(); !committed) return fail_store(std::move(committed).error());
  return id;
}

RpcStatus respond_rpc(Store& store, uint64_t tx_id, BytesView nonce, BytesView payload, int64_t completed_at_ms,
                      bool is_error) {
  return answer(store, tx_id, nonce, payload, completed_at_ms, is_error);
}

RpcResult<std::optional<RpcResponse>> get_rpc_response(const Store& store, uint64_t tx_id, BytesView nonce) {
  const auto value = store.get(response_key(tx_id, nonce));
  // A missing response is a success carrying an empty optional, not an error.
  if (!value) return std::optional<RpcResponse>();
  ORVANE_ASSIGN(RpcResponse response, decode_response(value->view()));
  return std::optional<RpcResponse>(std::move(response));
}

RpcResult<bool> ack_rpc_response(Store& store, uint64_t tx_id, BytesView nonce) {
  const Bytes key = response_key(tx_id, nonce);
  // contains_key first lets a missing response give false without a delete.
  if (!store.contains_key(key)) return false;
  if (auto deleted = store.delete_internal(key); !deleted) return fail_store(std::move(deleted).error());
  return true;
}

RpcResult<std::vector<RpcRequest>> pending_rpc_requests_after(Store& store, std::optional<uint64_t> after,
                                                              uint64_t limit) {
  std::vector<RpcRequest> out;
  // from is where the walk starts for the ids after `after`; when it is absent, the page is empty.
  const std::optional<Bytes> from = storage::first_key_after(storage::kRpcRequestKeys, after);
  // Undecodable requests before the start are found through the index instead of being walked, so
  // requests that `after` skips can still fail the call.
  if (storage::derived_index<RequestIndex>(store).undecodable_before(from)) return fail(RpcError::Kind::CorruptRecord);
  if (!from) return out;
  bool corrupt = false;
  store.walk(*from, prefix_upper_bound(kRequestPrefix), false, [&](BytesView, BytesView value) {
    auto request = decode_request(value);
    if (!request) {
      corrupt = true;
      return false;
    }
    // The value's own tx id is compared too, so a request not after `after` is passed over without
    // counting toward the limit.
    if (after && request->tx_id <= *after) return true;
    out.push_back(std::move(request).value());
    // Returning false stops the walk; a limit of 0 never stops it, so the whole prefix is read.
    return limit == 0 || out.size() < limit;
  });
  if (corrupt) return fail(RpcError::Kind::CorruptRecord);
  return out;
}

RpcResult<RpcExpireReport> expire_rpc_requests(Store& store, int64_t now_ms, uint64_t limit) {
  RpcExpireReport report;
  // scanned is the index's count before any answer, so it includes requests without a deadline and
  // requests not yet due.
  report.scanned = storage::derived_index<RequestIndex>(store).count();
  // A zero limit answers nothing but still reports the count.
  if (limit == 0) return report;
  std::optional<Bytes> last;  // the due request answered (or tried) last
  while (report.expired < limit) {
    // Each answer commits, which updates (or may invalidate) the index: look
    // it up and seek again every round.
    RequestIndex& index = storage::derived_index<RequestIndex>(store);
    index.advance_to(now_ms);
    // Seeking after `last` skips the request answered in the previous round. For example, with due
    // keys A, B and C, the second round asks for the first key after A and gets B.
    const Bytes* next = index.next_due(last);
    // A walk in key order would have met any request that does not decode
    // before this due one, or anywhere when no due one is left.
    const std::optional<BytesView> bound = next ? std::optional<BytesView>(*next) : std::nullopt;
    if (index.undecodable_before(bound)) return fail(RpcError::Kind::CorruptRecord);
    if (next == nullptr) break;
    // The key is copied out now, because next points into the index and answer's commit may
    // invalidate it.
    last = *next;
    const auto value = store.get(*last);
    if (!value) return fail(RpcError::Kind::CorruptRecord);
    ORVANE_ASSIGN(RpcRequest request, decode_request(value->view()));
    // answer checks again that the request is pending and commits on its own, so a failure here
    // ends the pass with the earlier answers already committed.
    ORVANE_TRY(answer(store, request.tx_id, request.nonce, kDeadlineExceeded, now_ms, true));
    ++report.expired;
  }
  return report;
}

}  // namespace orvane::rpc
