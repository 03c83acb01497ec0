// The RPC methods of the Python Store (submit, list pending, respond, read and
// acknowledge a response, expire overdue requests) and the staged
// Transaction.request_rpc. Store methods convert their arguments, check the
// nonce length, run one engine operation under the slot lock (copying what it
// returns), and build the Python result or raise the RpcError as
// OrvaneStoreError after the unlock.

#include <memory>
#include <optional>
#include <utility>

#include "messaging/rpc.h"
#include "methods.h"

namespace orvane::py {
namespace {

using rpc::RpcRequest;
using rpc::RpcResponse;

// Message raised by require_length when a nonce has the wrong size; convert_id and respond_rpc
// share it, so every nonce-taking method reports the same text.
constexpr std::string_view kNonceLengthText = "RPC nonce must be exactly 16 bytes";

// Dict of one pending request. "id" is the (tx_id, nonce) tuple from tx_nonce_tuple, the same
// shape submit_rpc_request returns, so a caller can match a listed request to its submission;
// tx_id and nonce are also given separately. A missing deadline becomes None. The || chain stops
// at the first failed insertion and nullptr is returned.
PyObject* py_request(const RpcRequest& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "id", Ref::steal(tx_nonce_tuple(r.tx_id, r.nonce))) ||
      !set_item(dict.get(), "tx_id", u64_object(r.tx_id)) || !set_item(dict.get(), "nonce", bytes_object(r.nonce)) ||
      !set_item(dict.get(), "method", bytes_object(r.method)) ||
      !set_item(dict.get(), "payload", bytes_object(r.payload)) ||
      !set_item(dict.get(), "created_at_ms", i64_object(r.created_at_ms)) ||
      !set_item(dict.get(), "deadline_ms", r.deadline_ms ? i64_object(*r.deadline_ms) : Ref::steal(none()))) {
    return nullptr;
  }
  return dict.release();
}

// Dict of one stored response. "request_id" is the same (tx_id, nonce) tuple as a request's "id",
// and is_error is a Python bool. Returns nullptr at the first failed insertion.
PyObject* py_response(const RpcResponse& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "request_id", Ref::steal(tx_nonce_tuple(r.tx_id, r.nonce))) ||
      !set_item(dict.get(), "tx_id", u64_object(r.tx_id)) || !set_item(dict.get(), "nonce", bytes_object(r.nonce)) ||
      !set_item(dict.get(), "payload", bytes_object(r.payload)) ||
      !set_item(dict.get(), "completed_at_ms", i64_object(r.completed_at_ms)) ||
      !set_item(dict.get(), "is_error", Ref::steal(boolean(r.is_error)))) {
    return nullptr;
  }
  return dict.release();
}

// Converts the (tx_id, nonce) arguments and checks the nonce length.
bool convert_id(const Args& args, uint64_t& tx_id, BytesView& nonce) {
  // The nonce length is checked only after both conversions succeed, so a non-integer tx_id is
  // reported as a conversion error even when the nonce also has the wrong size.
  return args.convert("tx_id", tx_id, to_u64) && args.convert("nonce", nonce, to_bytes) &&
         require_length(nonce, rpc::kNonceSize, kNonceLengthText);
}

// Returns the new request's (tx_id, nonce) tuple, built after the unlock from the copied value.
// deadline_ms=None reaches the engine as an empty optional; no nonce is passed in here, so there
// is no length check.
PyObject* submit_rpc_request(PyStore& self, const Args& args) {
  BytesView method, payload;
  int64_t created_at_ms = 0;
  std::optional<int64_t> deadline_ms;
  if (!args.convert("method", method, to_bytes) || !args.convert("payload", payload, to_bytes) ||
      !args.convert("created_at_ms", created_at_ms, to_i64) ||
      !args.convert("deadline_ms", deadline_ms, to_optional(to_i64))) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return rpc::submit_rpc_request(store, method, payload, created_at_ms, deadline_ms);
  });
  // An empty r means with_open_store itself failed; returning nullptr passes its Python error on.
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return tx_nonce_tuple(r->value().tx_id, r->value().nonce);
}

// after_tx_id=None reaches the engine as an empty optional, and limit starts at 100, the same
// default as the registered signature. The limit is not checked here, so 0 goes to the engine
// unchanged. Each returned request becomes a dict through py_request.
PyObject* pending_rpc_requests_after(PyStore& self, const Args& args) {
  std::optional<uint64_t> after;
  uint64_t limit = 100;
  if (!args.convert("after_tx_id", after, to_optional(to_u64)) || !args.convert("limit", limit, to_u64)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return rpc::pending_rpc_requests_after(store, after, limit); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_list(r->value(), py_request);
}

// For example, a 15-byte nonce together with a string completed_at_ms raises the conversion error,
// not the length text. Returns None on success.
PyObject* respond_rpc(PyStore& self, const Args& args) {
  uint64_t tx_id = 0;
  BytesView nonce, payload;
  int64_t completed_at_ms = 0;
  bool is_error = false;
  // Every conversion comes before the nonce length check.
  if (!args.convert("tx_id", tx_id, to_u64) || !args.convert("nonce", nonce, to_bytes) ||
      !args.convert("payload", payload, to_bytes) || !args.convert("completed_at_ms", completed_at_ms, to_i64) ||
      !args.convert("is_error", is_error, to_bool) || !require_length(nonce, rpc::kNonceSize, kNonceLengthText)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return rpc::respond_rpc(store, tx_id, nonce, payload, completed_at_ms, is_error);
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return none();
}

// Returns None when the engine finds no response for (tx_id, nonce), otherwise the py_response
// dict.
PyObject* get_rpc_response(PyStore& self, const Args& args) {
  uint64_t tx_id = 0;
  BytesView nonce;
  if (!convert_id(args, tx_id, nonce)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return rpc::get_rpc_response(store, tx_id, nonce); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  if (!r->value()) return none();
  return py_response(*r->value());
}

// The engine's boolean answer is returned unchanged as True or False.
PyObject* ack_rpc_response(PyStore& self, const Args& args) {
  uint64_t tx_id = 0;
  BytesView nonce;
  if (!convert_id(args, tx_id, nonce)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return rpc::ack_rpc_response(store, tx_id, nonce); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return boolean(r->value());
}

// Returns {"scanned", "expired"} from the engine's counts. now_ms is required; limit defaults to
// 100 as in the signature.
PyObject* expire_rpc_requests(PyStore& self, const Args& args) {
  int64_t now_ms = 0;
  uint64_t limit = 100;
  if (!args.convert("now_ms", now_ms, to_i64) || !args.convert("limit", limit, to_u64)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return rpc::expire_rpc_requests(store, now_ms, limit); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "scanned", u64_object(r->value().scanned)) ||
      !set_item(dict.get(), "expired", u64_object(r->value().expired))) {
    return nullptr;
  }
  return dict.release();
}

// ---- Staged request_rpc --------------------------------------------------------------

class RequestRpcOperation final : public PendingOperation {
 public:
  // Keeps owned Bytes rather than views because apply runs at commit, after tx_request_rpc has
  // returned; tx_request_rpc converts with to_bytes_copy for that reason.
  RequestRpcOperation(Bytes method, Bytes payload, int64_t created_at_ms, std::optional<int64_t> deadline_ms)
      : PendingOperation(OperationKind::RequestRpc),
        method_(std::move(method)),
        payload_(std::move(payload)),
        created_at_ms_(created_at_ms),
        deadline_ms_(deadline_ms) {}
  // Runs the request inside the commit's engine transaction. An RPC error becomes a domain
  // OperationError; on success the result carries the generated tx_id and nonce, the same pair
  // Store.submit_rpc_request returns.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = rpc::request_rpc(tx, method_, payload_, created_at_ms_, deadline_ms_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::rpc(id->tx_id, id->nonce));
  }

 private:
  Bytes method_, payload_;
  int64_t created_at_ms_;
  std::optional<int64_t> deadline_ms_;
};

// Only converts and stages the request: nothing reaches the store until commit. The caller gets
// back what stage_returning_index returns for the new operation.
PyObject* tx_request_rpc(PyTransaction& self, const Args& args) {
  Bytes method, payload;
  int64_t created_at_ms = 0;
  std::optional<int64_t> deadline_ms;
  if (!args.convert("method", method, to_bytes_copy) || !args.convert("payload", payload, to_bytes_copy) ||
      !args.convert("created_at_ms", created_at_ms, to_i64) ||
      !args.convert("deadline_ms", deadline_ms, to_optional(to_i64))) {
    return nullptr;
  }
  return stage_returning_index(self, std::make_unique<RequestRpcOperation>(std::move(method), std::move(payload),
                                                                            created_at_ms, deadline_ms));
}

// Registers the Store methods under the "rpc" group. Each signature ends in "\n--\n\n", the
// CPython marker that makes the first line the __text_signature__. Its defaults (deadline_ms=None,
// limit=100, is_error=False) must agree with the initial values the converters keep when an
// argument is left out.
const MethodRegistrar store_methods(
    MethodOwner::Store, "rpc",
    {
        store_method<"submit_rpc_request($self, method, payload, created_at_ms, deadline_ms=None)\n--\n\n",
                     submit_rpc_request, ArgumentCause::Original>(),
        store_method<"pending_rpc_requests_after($self, after_tx_id=None, limit=100)\n--\n\n",
                     pending_rpc_requests_after, ArgumentCause::Original>(),
        store_method<"respond_rpc($self, tx_id, nonce, payload, completed_at_ms, is_error=False)\n--\n\n",
                     respond_rpc, ArgumentCause::Original>(),
        store_method<"get_rpc_response($self, tx_id, nonce)\n--\n\n", get_rpc_response, ArgumentCause::Original>(),
        store_method<"ack_rpc_response($self, tx_id, nonce)\n--\n\n", ack_rpc_response, ArgumentCause::Original>(),
        store_method<"expire_rpc_requests($self, now_ms, limit=100)\n--\n\n",
                     expire_rpc_requests, ArgumentCause::Original>(),
    });

// Registers request_rpc on Transaction. Its deadline_ms=None default leaves tx_request_rpc's
// optional empty.
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "rpc",
    {
        transaction_method<"request_rpc($self, method, payload, created_at_ms, deadline_ms=None)\n--\n\n",
                           tx_request_rpc, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
