/*
 * Keeps byte totals per namespace: user keys add to one 128-bit sum, and internal keys add to a
 * sum per domain word, which is the text after the internal prefix up to the first colon. A
 * one-entry cache (last_) speeds repeated lookups of the same word. Subtraction stops at zero, and
 * the overflow check compares sums against the 64-bit maximum.
 */
#include "storage/memory/quota.h"

#include "common/utf8.h"

namespace orvane::storage {

BytesView domain_word(BytesView internal_key) {
  BytesView rest = internal_key.substr(kInternalPrefix.size());
  const size_t colon = rest.find(':');
  return colon == BytesView::npos ? rest : rest.substr(0, colon);
}

u128* NamespaceBytes::internal_sum(BytesView key, bool create) {
  const BytesView word = domain_word(key);
  // last_ is checked first, so a run of keys with the same word skips the map search.
  if (last_ != nullptr && BytesView(last_->first) == word) return &last_->second;
  auto it = internal_.find(word);
  if (it == internal_.end()) {
    if (!create) return nullptr;
    it = internal_.emplace(Bytes(word), 0).first;
  }
  last_ = &*it;  // map entries never move, and none is ever removed
  return &it->second;
}

void NamespaceBytes::add(BytesView key, uint64_t n) {
  if (n == 0) return;
  if (!is_internal_key(key)) {
    user_ += n;
    return;
  }
  *internal_sum(key, true) += n;
}

void NamespaceBytes::prepare(BytesView key) {
  if (is_internal_key(key)) internal_sum(key, true);
}

void NamespaceBytes::sub(BytesView key, uint64_t n) {
  if (n == 0) return;
  u128* sum = &user_;
  if (is_internal_key(key)) {
    sum = internal_sum(key, false);
    if (sum == nullptr) return;
  }
  *sum = *sum >= n ? *sum - n : 0;
}

u128 NamespaceBytes::sum_of(const std::string& name) const {
  if (name == "user") return user_;
  u128 total = 0;
  for (const auto& [word, sum] : internal_) {
    // Distinct words whose lossy names match all count toward that name.
    if (sum != 0 && "internal:" + utf8_lossy(word) == name) total += sum;
  }
  return total;
}

bool NamespaceBytes::any_overflow() const {
  constexpr u128 kMax = static_cast<u128>(UINT64_MAX);
  if (user_ > kMax) return true;
  u128 total = 0;
  for (const auto& [word, sum] : internal_) {
    if (sum > kMax) return true;
    total += sum;
  }
  if (total <= kMax) return false;
  // Rare: only words that share a name can add up past the maximum together.
  std::map<std::string, u128> by_name;
  for (const auto& [word, sum] : internal_) {
    if ((by_name["internal:" + utf8_lossy(word)] += sum) > kMax) return true;
  }
  return false;
}

}  // namespace orvane::storage
