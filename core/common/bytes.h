#pragma once
// Byte strings and the fixed-width integer codecs shared by every record format.
// Keys and values are std::string holding arbitrary bytes; std::string compares
// as unsigned bytes, shorter first on a common prefix, which is the store's key
// order.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using Bytes = std::string;
using BytesView = std::string_view;

inline constexpr uint64_t kU32Max = 0xFFFFFFFFull;

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

template <class T>
inline void put_le(Bytes& out, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  char buf[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  out.append(buf, sizeof(T));
}

template <class T>
inline void put_be(Bytes& out, T v) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  char buf[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<char>((u >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
  out.append(buf, sizeof(T));
}

inline void put_u16_le(Bytes& out, uint16_t v) { put_le(out, v); }
inline void put_u32_le(Bytes& out, uint32_t v) { put_le(out, v); }
inline void put_u64_le(Bytes& out, uint64_t v) { put_le(out, v); }
inline void put_i64_le(Bytes& out, int64_t v) { put_le(out, v); }
inline void put_i32_le(Bytes& out, int32_t v) { put_le(out, v); }
inline void put_u32_be(Bytes& out, uint32_t v) { put_be(out, v); }
inline void put_u64_be(Bytes& out, uint64_t v) { put_be(out, v); }
inline void put_i64_be(Bytes& out, int64_t v) { put_be(out, v); }

template <class T>
inline T get_le(const void* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One load: the compiler does not always merge the byte loop below into one.
    std::memcpy(&u, p, sizeof(T));
  } else {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(b[i]) << (8 * i);
  }
  return static_cast<T>(u);
}

template <class T>
inline T get_be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | b[i]);
  return static_cast<T>(u);
}

inline uint16_t get_u16_le(const void* p) { return get_le<uint16_t>(p); }
inline uint32_t get_u32_le(const void* p) { return get_le<uint32_t>(p); }
inline uint64_t get_u64_le(const void* p) { return get_le<uint64_t>(p); }
inline int64_t get_i64_le(const void* p) { return get_le<int64_t>(p); }
inline uint32_t get_u32_be(const void* p) { return get_be<uint32_t>(p); }
inline uint64_t get_u64_be(const void* p) { return get_be<uint64_t>(p); }

// Appends a variable key component: u32 big-endian length, then the bytes.
// The caller has checked that the length fits in a u32.
inline void put_key_component(Bytes& out, BytesView part) {
  put_u32_be(out, static_cast<uint32_t>(part.size()));
  out.append(part);
}

// Appends a u32 little-endian length and the bytes (the stored-value form).
inline void put_lp_bytes(Bytes& out, BytesView part) {
  put_u32_le(out, static_cast<uint32_t>(part.size()));
  out.append(part);
}

// `prefix` followed by `id` (a record key, or the head of a longer one), with
// room reserved for `more` bytes the caller appends.
inline Bytes prefixed_key(BytesView prefix, BytesView id, size_t more = 0) {
  Bytes key;
  key.reserve(prefix.size() + id.size() + more);
  key.append(prefix);
  key.append(id);
  return key;
}

// A fixed-size id (a std::array of bytes) from the first bytes of `bytes`,
// zero-filled where `bytes` is shorter.
template <class Id>
Id fixed_id_from(BytesView bytes) {
  Id id{};
  if (!bytes.empty()) std::memcpy(id.data(), bytes.data(), std::min(bytes.size(), id.size()));
  return id;
}

// An empty prefix is tested without memcmp: its data pointer may be null.
inline bool starts_with(BytesView s, BytesView prefix) {
  if (prefix.empty()) return true;
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The smallest key greater than every key that begins with `prefix`, or nothing
// when no such key exists (the prefix is all 0xFF bytes or empty). A range walk
// over [prefix, upper) visits exactly the keys under the prefix.
std::optional<Bytes> prefix_upper_bound(BytesView prefix);

// Bounds-checked little-endian reader over a stored value. Every read returns
// false (and leaves the reader failed) when it would run past the end; all length
// arithmetic is done in 64 bits, so a stored length can never overrun.
class Reader {
 public:
  explicit Reader(BytesView data) : data_(data) {}

  bool u8(uint8_t& v) { return read_le(v); }
  bool u16(uint16_t& v) { return read_le(v); }
  bool u32(uint32_t& v) { return read_le(v); }
  bool u64(uint64_t& v) { return read_le(v); }
  bool i32(int32_t& v) { return read_le(v); }
  bool i64(int64_t& v) { return read_le(v); }
  // Reads exactly n bytes as a view into the input.
  bool raw(uint64_t n, BytesView& out) {
    if (failed_ || n > remaining()) return fail();
    out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Reads a u32 little-endian length and that many bytes.
  bool lp_bytes(BytesView& out) {
    uint32_t n = 0;
    return u32(n) && raw(n, out);
  }
  // Reads a flag byte (0 absent, 1 present); any other byte fails.
  bool flag(bool& present) {
    uint8_t b = 0;
    if (!u8(b)) return false;
    if (b > 1) return fail();
    present = b == 1;
    return true;
  }

  uint64_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  bool at_end() const { return !failed_ && pos_ == data_.size(); }
  bool failed() const { return failed_; }
  size_t position() const { return pos_; }

 private:
  bool fail() { failed_ = true; return false; }
  template <class T>
  bool read_le(T& v) {
    if (failed_ || sizeof(T) > data_.size() - pos_) return fail();
    v = get_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }

  BytesView data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Lower-case hexadecimal of a byte string.
std::string to_hex(BytesView bytes);

}  // namespace orvane
