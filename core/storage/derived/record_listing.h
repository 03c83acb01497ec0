#pragma once
// The decodable records of one kind, each under its key, kept also in an order
// of their own (next run, name, ...) for the in-memory indexes of cron
// schedules and triggers. Nodes never move, so that order holds pointers.

#include <map>
#include <set>
#include <utility>

#include "common/bytes.h"

namespace orvane::storage {

// `Order` compares two nodes (key, Entry) and must tell apart any two keys.
template <class Entry, class Order>
class RecordListing {
 public:
  using Node = std::pair<const Bytes, Entry>;

  // Adds `key`, absent before, with `entry`; throws std::bad_alloc leaving
  // nothing behind.
  const Node& add(BytesView key, Entry entry) {
    auto it = entries_.emplace(Bytes(key), std::move(entry)).first;
    try {
      ordered_.insert(&*it);
    } catch (...) {
      entries_.erase(it);
      throw;
    }
    return *it;
  }
  // The node of `key`, or null.
  const Node* find(BytesView key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &*it;
  }
  // Removes `key` when present.
  void remove(BytesView key) noexcept {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    ordered_.erase(&*it);
    entries_.erase(it);
  }
  // The nodes in order.
  const std::set<const Node*, Order>& ordered() const { return ordered_; }

 private:
  std::map<Bytes, Entry, std::less<>> entries_;
  std::set<const Node*, Order> ordered_;
};

}  // namespace orvane::storage
