// The names of the staged kinds, the dict form of their results and the
// raising of a staged operation's error.

#include "pending_operation.h"

#include <variant>

#include "errors.h"

namespace orvane::py {
namespace {

// Indexed by the OperationKind value, so the order must match the enum's declaration order
// exactly. For example, EmitEvent (8) maps to "emit_event".
constexpr const char* kKindNames[kOperationKindCount] = {
    "put",          "delete",        "upsert_record",   "delete_record",   "enqueue_job",   "push_queue",
    "append_stream", "publish_topic", "emit_event",     "put_object",      "put_linked_object",
    "link_object",  "unlink_object", "request_rpc",     "create_workflow", "set_workflow_step",
    "wait_for_signal", "signal_workflow", "wait_until", "complete_workflow", "fail_workflow",
    "cancel_workflow",
};

// The dict layout of each result kind: the "kind" text, then up to two
// entries in order.
enum class Field : uint8_t { None, Number, Id, Answer };
struct Entry {
  const char* key;
  Field field;
};
// One dict layout per result kind: the "kind" text plus up to two entries. A Field::None entry
// adds nothing.
struct Shape {
  const char* kind;
  Entry first;
  Entry second;
};
// Indexed by OperationResult::Kind, so the rows must follow that enum's order. For example, Outbox
// (4) gives {"kind": "outbox", "tx_id": number, "nonce": id bytes}.
constexpr Shape kShapes[] = {
    {"job", {"id", Field::Id}, {nullptr, Field::None}},
    {"queue", {"id", Field::Number}, {nullptr, Field::None}},
    {"stream", {"offset", Field::Number}, {nullptr, Field::None}},
    {"topic", {"offset", Field::Number}, {nullptr, Field::None}},
    {"outbox", {"tx_id", Field::Number}, {"nonce", Field::Id}},
    {"object", {"id", Field::Id}, {nullptr, Field::None}},
    {"object_unlink", {"removed", Field::Answer}, {nullptr, Field::None}},
    {"rpc", {"tx_id", Field::Number}, {"nonce", Field::Id}},
    {"workflow", {"id", Field::Id}, {nullptr, Field::None}},
    {"workflow_signal", {"signaled", Field::Answer}, {nullptr, Field::None}},
    {"workflow_cancel", {"cancelled", Field::Answer}, {nullptr, Field::None}},
};

// Reads only the OperationResult member named by `field`. A None entry succeeds without writing
// anything. A null value (its error is set) or a refused insert returns false.
bool set_entry(PyObject* dict, const Entry& entry, const OperationResult& r) {
  Ref value;
  switch (entry.field) {
    case Field::None: return true;
    case Field::Number: value = Ref::steal(PyLong_FromUnsignedLongLong(r.number)); break;
    case Field::Id: value = bytes_object(r.id); break;
    case Field::Answer: value = Ref::steal(boolean(r.answer)); break;
  }
  return value && PyDict_SetItemString(dict, entry.key, value.get()) == 0;
}

}  // namespace

// No range check is made: `kind` must be a declared enumerator.
const char* operation_kind_name(OperationKind kind) noexcept { return kKindNames[static_cast<int>(kind)]; }

// Fills "kind" first, then the shape's first and second entries in order. Any failure returns null
// and frees the partial dict.
PyObject* py_operation_result(const OperationResult& r) noexcept {
  const Shape& shape = kShapes[static_cast<int>(r.kind)];
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref kind = Ref::steal(PyUnicode_FromString(shape.kind));
  if (!kind || PyDict_SetItemString(dict.get(), "kind", kind.get()) != 0) return nullptr;
  if (!set_entry(dict.get(), shape.first, r) || !set_entry(dict.get(), shape.second, r)) return nullptr;
  return dict.release();
}

// An engine error goes through map_engine_error. Otherwise the variant holds the domain text,
// which raise_domain_error turns into the Python exception.
PyObject* OperationError::raise() const noexcept {
  if (const auto* engine = std::get_if<storage::EngineError>(&v_)) return map_engine_error(*engine);
  return raise_domain_error(std::get<std::string>(v_));
}

}  // namespace orvane::py
