#pragma once
// ReadValue: the value a point read of the store gives.
//
// Most values are bytes that stay in place while the reader looks at them (a
// pair of the committed map, a write of the open transaction), and a read
// gives a view of them without copying. A change record the change log holds
// has no such bytes: it is rebuilt on read, and the read hands over the
// rebuilt bytes themselves. A ReadValue is either, so no read leaves a view
// of scratch space that a later read overwrites: rebuilt bytes live as long
// as the ReadValue that holds them.

#include <cstddef>
#include <utility>
#include <variant>

#include "common/bytes.h"

namespace orvane::storage {

class ReadValue {
 public:
  // A view of bytes held elsewhere; they must outlive the view (see the read
  // that gives it for how long they last).
  static ReadValue viewing(BytesView held) noexcept { return ReadValue(held); }
  // Bytes built for this read, which the value owns from now on.
  static ReadValue owning(Bytes built) noexcept { return ReadValue(std::move(built)); }

  // The bytes, valid while this value lives (and a view, while what it views
  // lasts). Views are taken explicitly and from a named value only: a view of
  // a temporary could outlive the bytes it owns, so that does not compile,
  // and there is no conversion to BytesView (through std::optional it would
  // reach temporaries too).
  BytesView view() const& noexcept {
    if (const BytesView* held = std::get_if<BytesView>(&bytes_)) return *held;
    return *std::get_if<Bytes>(&bytes_);
  }
  BytesView view() const&& = delete;
  const char* data() const& noexcept { return view().data(); }
  const char* data() const&& = delete;

  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  char operator[](size_t i) const noexcept { return view()[i]; }
  // Whether the value owns its bytes (a record rebuilt on read).
  bool owns_bytes() const noexcept { return std::holds_alternative<Bytes>(bytes_); }

  friend bool operator==(const ReadValue& a, const ReadValue& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ReadValue& a, BytesView b) noexcept { return a.view() == b; }

 private:
  explicit ReadValue(BytesView held) noexcept : bytes_(std::in_place_type<BytesView>, held) {}
  explicit ReadValue(Bytes&& built) noexcept : bytes_(std::in_place_type<Bytes>, std::move(built)) {}

  std::variant<BytesView, Bytes> bytes_;
};

}  // namespace orvane::storage
