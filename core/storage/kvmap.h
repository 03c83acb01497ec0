#pragma once
// The ordered in-memory map of committed content. Keys sort as unsigned bytes,
// shorter first on a common prefix, so a prefix scan is a range walk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace orvane::storage {

class KvMap {
 public:
  using Tree = std::map<Bytes, Bytes, std::less<>>;
  using const_iterator = Tree::const_iterator;

  const Bytes* find(BytesView key) const {
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &it->second;
  }
  bool contains(BytesView key) const { return tree_.find(key) != tree_.end(); }
  // Inserts or replaces; gives the length of the value it replaced, if any.
  std::optional<size_t> put(BytesView key, BytesView value) {
    // Keys often arrive in ascending order (change records, counters, replay
    // of sorted loads): appending past the last key needs no search.
    if (!tree_.empty() && BytesView(tree_.rbegin()->first) < key) {
      tree_.emplace_hint(tree_.end(), Bytes(key), Bytes(value));
      return std::nullopt;
    }
    auto it = tree_.lower_bound(key);
    if (it != tree_.end() && it->first == key) {
      size_t old = it->second.size();
      it->second.assign(value);
      return old;
    }
    tree_.emplace_hint(it, Bytes(key), Bytes(value));
    return std::nullopt;
  }
  // Removes the key; gives the length of the removed value, if it was present.
  std::optional<size_t> erase(BytesView key) {
    auto it = tree_.find(key);
    if (it == tree_.end()) return std::nullopt;
    size_t old = it->second.size();
    tree_.erase(it);
    return old;
  }
  size_t size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  void clear() { tree_.clear(); }

  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }
  const_iterator lower_bound(BytesView key) const { return tree_.lower_bound(key); }
  const_iterator upper_bound(BytesView key) const { return tree_.upper_bound(key); }

 private:
  Tree tree_;
};

}  // namespace orvane::storage
