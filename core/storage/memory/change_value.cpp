/*
 * Encodes and decodes change values in two layouts: the stored bytes and a shorter compact form
 * that drops the format byte, tx id and sequence. parse_change checks a stored value field by
 * field and gives views into it. write_compact_change turns such a view into the compact form, and
 * read_compact reads that form back. expand_change rebuilds the stored bytes from the compact form
 * plus a tx id and sequence the caller supplies. write_change_value is the one writer of the
 * stored layout, used by both put_change_value and expand_change, so the two yield identical
 * bytes.
 */
#include "storage/memory/change_value.h"

#include <cstring>

namespace orvane::storage::cdc {

namespace {

constexpr uint8_t kFormat = 1;
// 1 format byte, 8 for the tx id, 4 for the sequence and 1 for the kind.
constexpr size_t kHeadSize = 14;  // format, tx id, sequence, kind

// Counts seven-bit groups; for example 300 takes two bytes, since 300 >= 128 and 300 >> 7 = 2 <
// 128.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, with the high bit set on every byte but the last; 300 is written as 0xAC
// then 0x02.
char* put_varint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

// Reads a varint that write_compact_change wrote (so well formed).
const char* get_varint(const char* in, uint64_t& v) {
  v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(*in++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return in;
  }
}

// The fields a compact form holds, read back.
struct CompactFields {
  bool is_put = false;
  BytesView key;
  uint64_t value_len = 0;
  const char* digest = nullptr;
};

CompactFields read_compact(const char* in) {
  CompactFields f;
  uint64_t head = 0;
  in = get_varint(in, head);
  // For example, a head of 9 means a put whose key is 4 bytes long.
  f.is_put = (head & 1) != 0;
  const auto key_size = static_cast<size_t>(head >> 1);
  f.key = BytesView(in, key_size);
  in += key_size;
  if (f.is_put) {
    in = get_varint(in, f.value_len);
    f.digest = in;
  }
  return f;
}

// For example, a put with a 10-byte key is 14 + 4 + 10 + 1 + 8 + 32 = 69 bytes.
size_t stored_size(size_t key_size, bool is_put) { return kHeadSize + 4 + key_size + 1 + (is_put ? 8 + kDigestSize : 0); }

}  // namespace

std::optional<ChangeView> parse_change(BytesView bytes) {
  // The size check comes first because the fixed fields are read at offsets 1, 9 and 13.
  if (bytes.size() < kHeadSize || static_cast<uint8_t>(bytes[0]) != kFormat) return std::nullopt;
  ChangeView r;
  r.tx_id = get_u64_le(bytes.data() + 1);
  r.sequence = get_u32_le(bytes.data() + 9);
  const auto kind = static_cast<uint8_t>(bytes[13]);
  if (kind > 1) return std::nullopt;
  r.kind = static_cast<ChangeKind>(kind);
  Reader in(bytes.substr(kHeadSize));
  uint8_t presence = 0;
  if (!in.lp_bytes(r.key) || !in.u8(presence)) return std::nullopt;
  // Presence must agree with the kind: 0 is allowed only for a delete with nothing after it, and 1
  // only for a put with exactly the length and digest left.
  if (presence == 0) {
    if (r.kind != ChangeKind::Delete || !in.at_end()) return std::nullopt;
    return r;
  }
  if (presence != 1 || r.kind != ChangeKind::Put || in.remaining() != 8 + kDigestSize) return std::nullopt;
  uint64_t len = 0;
  BytesView digest;
  if (!in.u64(len) || !in.raw(kDigestSize, digest)) return std::nullopt;
  r.value_len = len;
  r.digest = digest.data();
  return r;
}

namespace {

template <class T>
char* write_le(char* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out + sizeof(T);
}

// Writes the stored value of a record at `out`, which has room for
// stored_size(key.size(), value_len.has_value()) bytes.
void write_change_value(char* out, uint64_t tx_id, uint32_t sequence, ChangeKind kind, BytesView key,
                        std::optional<uint64_t> value_len, const char* digest) {
  *out++ = static_cast<char>(kFormat);
  out = write_le(out, tx_id);
  out = write_le(out, sequence);
  *out++ = static_cast<char>(kind);
  out = write_le(out, static_cast<uint32_t>(key.size()));
  // The empty case is skipped because an empty view's data pointer may be null, which memcpy does
  // not accept even for zero bytes.
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  *out++ = value_len ? 1 : 0;
  if (value_len) {
    out = write_le(out, *value_len);
    std::memcpy(out, digest, kDigestSize);
  }
}

}  // namespace

void put_change_value(Bytes& out, const ChangeView& v) {
  const size_t at = out.size();
  out.resize(at + stored_size(v.key.size(), v.value_len.has_value()));
  write_change_value(out.data() + at, v.tx_id, v.sequence, v.kind, v.key, v.value_len, v.digest);
}

namespace {

// The key length and, in the low bit, whether the record is a put. parse_change
// ties presence to the kind (a put has a value length, a delete none), so the
// bit stands for both.
uint64_t compact_head(const ChangeView& v) { return (static_cast<uint64_t>(v.key.size()) << 1) | (v.value_len ? 1 : 0); }

}  // namespace

size_t compact_change_size(const ChangeView& v) {
  // For a put with a 10-byte key and a value_len of 1000, this is 1 + 10 + 2 + 32 = 45 bytes,
  // against 69 stored.
  size_t n = varint_size(compact_head(v)) + v.key.size();
  if (v.value_len) n += varint_size(*v.value_len) + kDigestSize;
  return n;
}

char* write_compact_change(const ChangeView& v, char* out) {
  out = put_varint(out, compact_head(v));
  if (!v.key.empty()) std::memcpy(out, v.key.data(), v.key.size());
  out += v.key.size();
  if (v.value_len) {
    out = put_varint(out, *v.value_len);
    std::memcpy(out, v.digest, kDigestSize);
    out += kDigestSize;
  }
  return out;
}

size_t expanded_change_size(const char* compact) {
  const CompactFields f = read_compact(compact);
  return stored_size(f.key.size(), f.is_put);
}

void expand_change(uint64_t tx_id, uint32_t sequence, const char* compact, Bytes& out) {
  const CompactFields f = read_compact(compact);
  out.resize(stored_size(f.key.size(), f.is_put));
  // The low bit of the compact head alone chooses the kind and whether a length and digest follow.
  write_change_value(out.data(), tx_id, sequence, f.is_put ? ChangeKind::Put : ChangeKind::Delete, f.key,
                     f.is_put ? std::optional<uint64_t>(f.value_len) : std::nullopt, f.digest);
}

}  // namespace orvane::storage::cdc
