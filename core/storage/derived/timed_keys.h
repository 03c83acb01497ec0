#pragma once
// Keys that each carry a time (a next run, a timer, a deadline), for the
// derived indexes whose sweeps take the due records in key order.
//
// Besides the keys by time, the set keeps the keys due at the time of the last
// advance_to (time at or before it) in key order. Moving that time costs only
// the keys whose times lie between the old and the new time, so a caller whose
// clock moves forward finds the first due keys without visiting the others;
// a clock that moves back moves those keys out again. Changing or removing a
// key keeps the due keys exact at all times.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace orvane::storage {

class TimedKeys {
 public:
  // Gives `key` the time `at_ms`, adding it when absent. Throws std::bad_alloc,
  // leaving the key absent.
  void set(BytesView key, int64_t at_ms) {
    auto it = time_of_.find(key);
    if (it != time_of_.end()) {
      if (it->second == at_ms) return;
      unlink(it);
      it->second = at_ms;
    } else {
      it = time_of_.emplace(Bytes(key), at_ms).first;
    }
    try {
      by_time_.emplace(at_ms, &it->first);
      if (through_ && at_ms <= *through_) due_.insert(&it->first);
    } catch (...) {
      unlink(it);
      time_of_.erase(it);
      throw;
    }
  }

  // Removes `key` when present.
  void erase(BytesView key) noexcept {
    auto it = time_of_.find(key);
    if (it == time_of_.end()) return;
    unlink(it);
    time_of_.erase(it);
  }

  // Makes the due keys exactly those whose time is at or before `now_ms`.
  // Throws std::bad_alloc, leaving no key due until the next call.
  void advance_to(int64_t now_ms) {
    try {
      if (!through_ || now_ms > *through_) {
        // Sorted first, the newly due keys mostly go in next to the one
        // before them, without a search of the whole set.
        std::vector<const Bytes*> keys;
        auto it = through_ ? by_time_.upper_bound(*through_) : by_time_.begin();
        for (; it != by_time_.end() && it->first <= now_ms; ++it) keys.push_back(it->second);
        std::sort(keys.begin(), keys.end(), ByKey());
        auto at = due_.end();
        for (const Bytes* k : keys) at = due_.insert(at, k);
      } else if (now_ms < *through_) {
        for (auto it = by_time_.upper_bound(now_ms); it != by_time_.end() && it->first <= *through_; ++it) {
          due_.erase(it->second);
        }
      }
      through_ = now_ms;
    } catch (...) {
      due_.clear();
      through_.reset();
      throw;
    }
  }

  // The first due key after `after` in key order (from the first when absent),
  // or null. Valid until the set next changes.
  const Bytes* next_due(std::optional<BytesView> after) const {
    auto it = after ? due_.upper_bound(*after) : due_.begin();
    return it == due_.end() ? nullptr : *it;
  }

  // The first `limit` due keys in key order.
  std::vector<Bytes> first_due(uint64_t limit) const {
    std::vector<Bytes> out;
    for (auto it = due_.begin(); it != due_.end() && out.size() < limit; ++it) out.push_back(**it);
    return out;
  }

 private:
  // Orders key pointers by the keys; also against a plain key.
  struct ByKey {
    using is_transparent = void;
    bool operator()(const Bytes* a, const Bytes* b) const { return *a < *b; }
    bool operator()(const Bytes* a, BytesView b) const { return BytesView(*a) < b; }
    bool operator()(BytesView a, const Bytes* b) const { return a < BytesView(*b); }
  };
  using Timed = std::pair<int64_t, const Bytes*>;
  // Orders (time, key) entries; also against a plain time.
  struct ByTime {
    using is_transparent = void;
    bool operator()(const Timed& a, const Timed& b) const {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    }
    bool operator()(const Timed& a, int64_t b) const { return a.first < b; }
    bool operator()(int64_t a, const Timed& b) const { return a < b.first; }
  };
  using Node = std::map<Bytes, int64_t, std::less<>>::iterator;

  // Takes the key of `it` out of the ordered sets (where it may be absent).
  void unlink(Node it) noexcept {
    const Bytes* k = &it->first;
    due_.erase(k);
    by_time_.erase(Timed(it->second, k));
  }

  // The map owns every key; the sets point at it.
  std::map<Bytes, int64_t, std::less<>> time_of_;
  std::set<Timed, ByTime> by_time_;
  std::set<const Bytes*, ByKey> due_;
  std::optional<int64_t> through_;  // the time of the last advance_to
};

}  // namespace orvane::storage
