// The consumer group methods of the Python Store: claim, acknowledge,
// negatively acknowledge, reset and read a group's state. Each converts its
// arguments, runs one group operation under the slot lock (every result is an
// owned C++ value), and after the unlock builds the Python result or raises
// the ConsumerGroupError text as OrvaneStoreError.

#include <optional>

#include "common/checked.h"
#include "messaging/consumer_group.h"
#include "methods.h"

namespace orvane::py {
namespace {

namespace cg = consumer_group;

// A dict with offset, payload, lease_generation and lease_until_ms; lease_until_ms is signed, the
// rest unsigned. If creating the dict or setting any item fails, nullptr is returned and the
// partly filled dict is dropped.
PyObject* py_delivery(const cg::Delivery& d) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "offset", u64_object(d.offset)) ||
      !set_item(dict.get(), "payload", bytes_object(d.payload)) ||
      !set_item(dict.get(), "lease_generation", u64_object(d.lease_generation)) ||
      !set_item(dict.get(), "lease_until_ms", i64_object(d.lease_until_ms))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* py_state(const cg::ConsumerGroupState& s) {
  Ref dict = Ref::steal(PyDict_New());
  // leased_offset is None when no offset is leased. The Ref takes over the reference that none()
  // gives.
  if (!dict || !set_item(dict.get(), "next_offset", u64_object(s.next_offset)) ||
      !set_item(dict.get(), "leased_offset", s.leased_offset ? u64_object(*s.leased_offset) : Ref::steal(none())) ||
      !set_item(dict.get(), "lease_until_ms", i64_object(s.lease_until_ms)) ||
      !set_item(dict.get(), "lease_generation", u64_object(s.lease_generation)) ||
      !set_item(dict.get(), "owner", bytes_object(s.owner))) {
    return nullptr;
  }
  return dict.release();
}

// None for a status, or the mapped error.
PyObject* status_result(std::optional<cg::ConsumerGroupStatus>& r) {
  // The same refusal and error steps as the collection results, for the group operations that give
  // no value.
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return none();
}

// ---- Methods --------------------------------------------------------------------

PyObject* store_consumer_group_claim(PyStore& self, const Args& args) {
  BytesView stream, group, consumer;
  int64_t now_ms = 0;
  uint64_t lease_duration_ms = 0;
  if (!args.convert("stream", stream, to_bytes) || !args.convert("group", group, to_bytes) ||
      !args.convert("consumer", consumer, to_bytes) || !args.convert("now_ms", now_ms, to_i64) ||
      !args.convert("lease_duration_ms", lease_duration_ms, to_u64)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return cg::consumer_group_claim(store, stream, group, consumer, now_ms, as_signed_bits(lease_duration_ms));
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // None when the claim gives no delivery, otherwise the delivery dict.
  if (!r->value()) return none();
  return py_delivery(*r->value());
}

// Ack and nack take the same arguments.
template <auto Settle>
PyObject* store_settle(PyStore& self, const Args& args) {
  BytesView stream, group, consumer;
  uint64_t offset = 0;
  uint64_t lease_generation = 0;
  if (!args.convert("stream", stream, to_bytes) || !args.convert("group", group, to_bytes) ||
      !args.convert("consumer", consumer, to_bytes) || !args.convert("offset", offset, to_u64) ||
      !args.convert("lease_generation", lease_generation, to_u64)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return Settle(store, stream, group, consumer, offset, lease_generation); });
  return status_result(r);
}

// Sets the group's next offset to next_offset; a success returns None.
PyObject* store_consumer_group_reset(PyStore& self, const Args& args) {
  BytesView stream, group;
  uint64_t next_offset = 0;
  if (!args.convert("stream", stream, to_bytes) || !args.convert("group", group, to_bytes) ||
      !args.convert("next_offset", next_offset, to_u64)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return cg::consumer_group_reset(store, stream, group, next_offset); });
  return status_result(r);
}

// Always a state dict on success; unlike claim, there is no None case.
PyObject* store_consumer_group_state(PyStore& self, const Args& args) {
  BytesView stream, group;
  if (!args.convert("stream", stream, to_bytes) || !args.convert("group", group, to_bytes)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return cg::consumer_group_state(store, stream, group); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_state(r->value());
}

// Registers the five group methods on Store under the "consumer_group" group, each with
// ArgumentCause::Original.
const MethodRegistrar store_methods(
    MethodOwner::Store, "consumer_group",
    {
        store_method<"consumer_group_claim($self, stream, group, consumer, now_ms, lease_duration_ms)\n--\n\n",
                     store_consumer_group_claim, ArgumentCause::Original>(),
        store_method<"consumer_group_ack($self, stream, group, consumer, offset, lease_generation)\n--\n\n",
                     store_settle<cg::consumer_group_ack>, ArgumentCause::Original>(),
        store_method<"consumer_group_nack($self, stream, group, consumer, offset, lease_generation)\n--\n\n",
                     store_settle<cg::consumer_group_nack>, ArgumentCause::Original>(),
        store_method<"consumer_group_reset($self, stream, group, next_offset)\n--\n\n",
                     store_consumer_group_reset, ArgumentCause::Original>(),
        store_method<"consumer_group_state($self, stream, group)\n--\n\n",
                     store_consumer_group_state, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
