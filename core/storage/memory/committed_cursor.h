#pragma once
// Cursors over a store's committed pairs: the general map and the change log
// merged in key order (each key lies in one of them only). A cursor that is
// told the log cannot hold keys of its range reads the map alone.

#include <optional>

#include "common/bytes.h"
#include "storage/memory/change_log.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

// Whether keys in [lo, hi) may lie under the change log's prefix (no upper
// bound when `hi` is nullopt or empty).
inline bool range_meets_change_log(const ChangeLog& log, BytesView lo, const std::optional<Bytes>& hi) {
  if (log.empty()) return false;
  const BytesView pre = ChangeLog::prefix();
  if (hi && !hi->empty() && BytesView(*hi) <= pre) return false;
  return lo <= pre || starts_with(lo, pre);
}

// What both cursors hold: a position in the map and one in the change log,
// and which of the two is current. The key and value of a change-log record
// are rebuilt in the cursor: views of them last until it steps.
class CommittedCursor {
 public:
  bool valid() const { return has_a_ || has_p_; }
  BytesView key() const { return on_log_ ? BytesView(key_.data(), key_.size()) : a_->first; }
  BytesView value() const {
    if (!on_log_) return a_->second;
    if (!value_built_) {
      log_->value_at(p_, value_);
      value_built_ = true;
    }
    return value_;
  }

 protected:
  CommittedCursor(const KvMap& map, const ChangeLog& log) : map_(&map), log_(&log) {}
  // Makes the log's record current when both sides have a pair and `log_first`
  // says its key comes first in the cursor's direction.
  template <class LogFirst>
  void pick(LogFirst log_first) {
    if (has_p_) log_->key_at(p_, key_);
    value_built_ = false;
    on_log_ = has_p_ && (!has_a_ || log_first(BytesView(key_.data(), key_.size()), a_->first));
  }

  const KvMap* map_;
  const ChangeLog* log_;
  KvMap::const_iterator a_;
  ChangeLog::Pos p_ = 0;
  ChangeLog::Key key_{};
  mutable Bytes value_;  // the value of record p_ once value_built_
  mutable bool value_built_ = false;
  bool has_a_ = false, has_p_ = false, on_log_ = false;
};

// Ascending from the first key not less than `lo`.
class ForwardCursor : public CommittedCursor {
 public:
  ForwardCursor(const KvMap& map, const ChangeLog& log, BytesView lo, bool with_log) : CommittedCursor(map, log) {
    a_ = map.lower_bound(lo);
    p_ = with_log ? log.lower_bound(lo) : log.end();
    settle();
  }
  void step() {
    if (on_log_) {
      p_ = log_->next(p_);
    } else {
      ++a_;
    }
    settle();
  }

 private:
  void settle() {
    has_a_ = a_ != map_->end();
    has_p_ = p_ != log_->end();
    pick([](BytesView log_key, BytesView map_key) { return log_key < map_key; });
  }
};

// Descending from the last key less than `hi` (from the last key of all when
// `hi` is nullopt).
class ReverseCursor : public CommittedCursor {
 public:
  ReverseCursor(const KvMap& map, const ChangeLog& log, const std::optional<BytesView>& hi, bool with_log)
      : CommittedCursor(map, log) {
    const KvMap::const_iterator past = hi ? map.lower_bound(*hi) : map.end();
    has_a_ = past != map.begin();
    if (has_a_) a_ = std::prev(past);
    if (with_log) take(log.prev(hi ? log.lower_bound(*hi) : log.end()));
    settle();
  }
  void step() {
    if (on_log_) {
      take(log_->prev(p_));
    } else if (a_ == map_->begin()) {
      has_a_ = false;
    } else {
      --a_;
    }
    settle();
  }

 private:
  void take(std::optional<ChangeLog::Pos> p) {
    has_p_ = p.has_value();
    if (has_p_) p_ = *p;
  }
  void settle() {
    pick([](BytesView log_key, BytesView map_key) { return log_key > map_key; });
  }
};

}  // namespace orvane::storage
