// The structural check of the map (for tests).

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "storage/memory/kvmap_hash.h"
#include "storage/memory/kvmap_keys.h"
#include "storage/memory/kvmap_tree.h"

namespace orvane::storage {

namespace {

// A key for a message: printable bytes as they are, others as \xNN, cut
// after 40 bytes.
std::string shown(BytesView key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < key.size() && i < 40; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (key.size() > 40) out += "...";
  return out + "\"";
}

}  // namespace

std::string KvMap::check_invariants() const {
  // The leaf chain first, so that the tree walk can tell a leaf from an inner
  // node before it reads one.
  std::vector<const Leaf*> chain;
  for (const Leaf* leaf = first_; leaf != nullptr; leaf = leaf->next) {
    // Every leaf holds an entry, so a longer chain runs in a cycle.
    if (chain.size() == size_) return "the leaf chain holds more leaves than the map has entries";
    if (leaf->prev != (chain.empty() ? nullptr : chain.back())) {
      return "leaf " + std::to_string(chain.size()) + " of the chain does not link back to the leaf before it";
    }
    chain.push_back(leaf);
  }
  if (last_ != (chain.empty() ? nullptr : chain.back())) return "the last leaf is not the end of the leaf chain";
  if (open_leaf_ != nullptr && std::find(chain.begin(), chain.end(), open_leaf_) == chain.end()) {
    return "the open leaf is not in the leaf chain";
  }

  std::vector<const Leaf*> leaves;
  if (root_ == nullptr) {
    if (height_ != 0 || first_ != nullptr || size_ != 0) return "an empty tree has a height, leaves or a size";
  } else {
    if (height_ < 0 || height_ >= kMaxHeight) return "the height " + std::to_string(height_) + " is out of range";
    std::vector<const Leaf*> sorted = chain;
    std::sort(sorted.begin(), sorted.end(), std::less<const Leaf*>());
    std::string bad = check_node(root_, 0, nullptr, nullptr, sorted, leaves);
    if (!bad.empty()) return bad;
  }
  if (leaves != chain) return "the leaf chain differs from the leaves of the tree in key order";

  size_t entries = 0;
  for (size_t j = 0; j < leaves.size(); ++j) {
    const Leaf* leaf = leaves[j];
    if (j + 1 < leaves.size() && leaf->count < kLeafMin && leaf != open_leaf_) {
      return "leaf " + std::to_string(j) + " holds " + std::to_string(leaf->count) + " entries, fewer than " +
             std::to_string(kLeafMin) + ", and is neither the root, the last nor the open leaf";
    }
    if (j > 0) {
      const Leaf* before = leaves[j - 1];
      if (compare_keys(before->entry[before->count - 1]->key(), leaf->entry[0]->key()) >= 0) {
        return "leaf " + std::to_string(j) + " starts with " + shown(leaf->entry[0]->key()) +
               ", not above the last key of the leaf before it";
      }
    }
    entries += leaf->count;
  }
  if (entries != size_) {
    return "the size is " + std::to_string(size_) + " but the leaves hold " + std::to_string(entries) + " entries";
  }

  // The hash index holds exactly the entries of the tree.
  size_t live = 0, used = 0;
  if (hash_->code_ != nullptr) {
    for (size_t i = 0; i <= hash_->mask_; ++i) {
      const uint32_t c = hash_->code_[i];
      if (c != Hash::kEmpty) ++used;
      if (c > Hash::kRemoved) ++live;
    }
  }
  if (live != size_) {
    return "the hash index holds " + std::to_string(live) + " entries, the map " + std::to_string(size_);
  }
  if (used != hash_->used_) {
    return "the hash index counts " + std::to_string(hash_->used_) + " used slots but has " + std::to_string(used);
  }
  for (const Leaf* leaf : leaves) {
    for (uint32_t k = 0; k < leaf->count; ++k) {
      const BytesView key = leaf->entry[k]->key();
      if (hash_->find(key, hash_->code_of(key)) != leaf->entry[k]) {
        return "the hash index does not lead to the entry of " + shown(key);
      }
    }
  }

  size_t spares = 0;
  for (const Leaf* leaf = spare_leaf_; leaf != nullptr; leaf = leaf->next) ++spares;
  if (spares != spare_leaves_) return "the count of spare leaves is wrong";
  spares = 0;
  for (const Inner* in = spare_inner_; in != nullptr; in = static_cast<const Inner*>(in->child[0])) ++spares;
  if (spares != spare_inners_) return "the count of spare inner nodes is wrong";
  return {};
}

// Checks the subtree at `node`, `depth` levels below the root, whose keys
// must lie in [*low, *high) (a null bound is open) and whose skip must not
// pass the bounds' common prefix, and appends its leaves to `leaves` in key
// order. `chain` holds the leaves of the chain, sorted by
// address, which tells a leaf from an inner node.
std::string KvMap::check_node(const void* node, int depth, const Bytes* low, const Bytes* high,
                              const std::vector<const Leaf*>& chain, std::vector<const Leaf*>& leaves) const {
  const std::string at = "depth " + std::to_string(depth) + ": ";
  if (node == nullptr) return at + "a missing child";
  const bool in_chain =
      std::binary_search(chain.begin(), chain.end(), static_cast<const Leaf*>(node), std::less<const Leaf*>());
  // Every key between the fences shares their common prefix, and no more is
  // known of the keys a descent brings here.
  const uint32_t shared = skip_between(low, high);
  const auto skip_beyond = [&](uint32_t skip) {
    return "skips " + std::to_string(skip) + " bytes, more than the " + std::to_string(shared) +
           " that its fences share";
  };
  if (depth == height_) {
    const Leaf* leaf = static_cast<const Leaf*>(node);
    if (!in_chain) return at + "a node at the leaf level is not in the leaf chain";
    const std::string where = "leaf " + std::to_string(leaves.size()) + ": ";
    if (leaf->count == 0 || leaf->count > kLeafSlots) {
      return where + "holds " + std::to_string(leaf->count) + " entries";
    }
    if (leaf->skip > shared) return where + skip_beyond(leaf->skip);
    for (uint32_t k = 0; k < leaf->count; ++k) {
      const BytesView key = leaf->entry[k]->key();
      std::string wrong;
      if (leaf->part[k] != key_part(key, leaf->skip)) {
        wrong = "the stored part is not the key's eight bytes at the leaf's skip";
      } else if (k > 0 && compare_keys(leaf->entry[k - 1]->key(), key) >= 0) {
        wrong = "not above the key before it";
      } else if (low != nullptr && compare_keys(key, *low) < 0) {
        wrong = "below the separator " + shown(*low);
      } else if (high != nullptr && compare_keys(key, *high) >= 0) {
        wrong = "not below the separator " + shown(*high);
      }
      if (!wrong.empty()) return where + "slot " + std::to_string(k) + " " + shown(key) + ": " + wrong;
    }
    leaves.push_back(leaf);
    return {};
  }
  if (in_chain) return at + "a leaf above the leaf level";
  const Inner* in = static_cast<const Inner*>(node);
  const uint32_t least = depth == 0 ? 2 : kInnerMin;
  if (in->count < least || in->count > kInnerSlots) {
    return at + "an inner node holds " + std::to_string(in->count) + " children, outside [" + std::to_string(least) +
           ", " + std::to_string(kInnerSlots) + "]";
  }
  if (in->skip > shared) return at + "an inner node " + skip_beyond(in->skip);
  for (uint32_t j = 0; j + 1 < in->count; ++j) {
    if (in->part[j] != key_part(in->key[j], in->skip)) {
      return at + "separator " + std::to_string(j) + " " + shown(in->key[j]) +
             ": the stored part is not the key's eight bytes at the node's skip";
    }
    if (j > 0 && compare_keys(in->key[j - 1], in->key[j]) >= 0) {
      return at + "separator " + std::to_string(j) + " " + shown(in->key[j]) + " is not above the one before it";
    }
  }
  for (uint32_t j = 0; j < in->count; ++j) {
    std::string bad = check_node(in->child[j], depth + 1, j == 0 ? low : &in->key[j - 1],
                                 j + 1 == in->count ? high : &in->key[j], chain, leaves);
    if (!bad.empty()) return bad;
  }
  return {};
}

}  // namespace orvane::storage
