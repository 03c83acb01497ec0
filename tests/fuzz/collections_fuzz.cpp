// The collection decoders on arbitrary bytes. The first input byte picks the decoder, the rest is its
// input: definitions, migrations, index declarations, record values, record keys and index entry keys.
// No read past the input, and what a decoder accepts encodes back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "collections/collection.h"
#include "collections/query.h"
#include "fuzz_check.h"

using namespace orvane;
using namespace orvane::collections;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto d = decode_collection_definition(input);
      if (d) FUZZ_CHECK(encode_collection_definition(d.value()).value() == input);
      break;
    }
    case 1: {
      auto m = decode_collection_migration(input);
      if (m) {
        FUZZ_CHECK(m->to_version > m->from_version);
        FUZZ_CHECK(encode_collection_migration(m.value()).value() == input);
      }
      break;
    }
    case 2: {
      auto u = decode_index_declaration(input);
      if (u) FUZZ_CHECK(encode_index_declaration(u.value()) == input);
      break;
    }
    case 3: {
      auto r = decode_record_value(input);
      if (r) FUZZ_CHECK(encode_record_value(r->value, r->indexes).value() == input);
      break;
    }
    case 4: {
      const Bytes prefix = component_key(kRecordPrefix, {BytesView("c")}).value();
      const Bytes key = prefix + Bytes(input);
      auto pk = decode_record_primary_key(prefix, key);
      if (pk) FUZZ_CHECK(record_key("c", pk.value()).value() == key);
      break;
    }
    case 5: {
      const Bytes prefix = component_key(kIndexEntryPrefix, {BytesView("c"), BytesView("i")}).value();
      const Bytes key = prefix + Bytes(input);
      auto entry = query::decode_index_entry(prefix, key);
      if (entry) FUZZ_CHECK(index_entry_key("c", "i", entry->first, entry->second).value() == key);
      break;
    }
  }
  return 0;
}
