#pragma once
// The change value format: the stored bytes of a change record and the
// compact form the change log keeps in memory instead.
//
// The engine writes change records (storage/engine/cdc.h), yet their format
// sits here, in the memory layer below it: the change log of this layer takes
// a run only when each value reads as a change value of its own key, keeps the
// compact form, and rebuilds the stored bytes on read. The change log is the
// lowest user of the format, so the format lives beside it.
//
// Stored value (format 1, little endian): 1, tx_id u64, sequence u32, kind u8
// (0 put, 1 delete), key length u32, key, presence u8, and for a put value_len
// u64 and the 32-byte SHA-256 of the value.
//
// Compact form: a varint of the key length shifted left by one, with 1 in the
// low bit for a put; the key; and for a put value_len as a varint and the
// digest. The tx id and
// sequence are left out (the change log keeps them as the record's key) and
// the format byte is constant, so the compact form and those two numbers
// rebuild the stored bytes exactly. A compact form is never longer than its
// stored value less kCompactSaving.

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace orvane::storage::cdc {

enum class ChangeKind : uint8_t { Put = 0, Delete = 1 };

inline constexpr size_t kDigestSize = 32;
// The least a compact form saves on its stored value.
inline constexpr size_t kCompactSaving = 12;

// A stored change value read in place: views into the value.
struct ChangeView {
  uint64_t tx_id = 0;
  uint32_t sequence = 0;
  ChangeKind kind = ChangeKind::Put;
  BytesView key;
  std::optional<uint64_t> value_len;  // for a put
  const char* digest = nullptr;       // kDigestSize bytes, for a put
};

// Reads a stored change value with every check decoding makes; nothing when
// one fails.
std::optional<ChangeView> parse_change(BytesView bytes);

// Appends the stored value of `v` to `out`. A key longer than the u32 maximum
// must have been refused before.
void put_change_value(Bytes& out, const ChangeView& v);

// The length of the compact form of `v`.
size_t compact_change_size(const ChangeView& v);
// Writes the compact form of `v`, as parse_change gives it, at `out`
// (compact_change_size bytes); gives the end of what it wrote.
char* write_compact_change(const ChangeView& v, char* out);
// The length of the stored value that the compact form at `compact` rebuilds.
size_t expanded_change_size(const char* compact);
// Replaces `out` with the stored value of the record whose compact form is at
// `compact`, with tx id `tx_id` and sequence `sequence`.
void expand_change(uint64_t tx_id, uint32_t sequence, const char* compact, Bytes& out);

}  // namespace orvane::storage::cdc
