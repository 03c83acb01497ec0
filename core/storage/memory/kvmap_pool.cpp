// The entry pool: the slabs that entries are carved from.

#include <new>

#include "storage/base/platform.h"
#include "storage/memory/kvmap_internal.h"

namespace orvane::storage {

KvMap::Pool::~Pool() {
  for (char* s : slabs_) ::operator delete(s);
  for (char* s : large_slabs_) platform::release_pages(s, kLargeSlabBytes);
  while (big_ != nullptr) {
    Big* next = big_->next;
    ::operator delete(big_);
    big_ = next;
  }
}

void KvMap::Pool::new_slab() {
  if (left_ >= kGrain) release(bump_, left_);  // the slab's tail serves a smaller size later
  left_ = 0;
  if (slabs_.size() * kSlabBytes >= kLargeAfter) {
    large_slabs_.reserve(large_slabs_.size() + 1);
    if (void* p = platform::map_pages(kLargeSlabBytes)) {
      platform::advise_large_pages(p, kLargeSlabBytes);
      bump_ = static_cast<char*>(p);
      large_slabs_.push_back(bump_);
      left_ = kLargeSlabBytes;
      return;
    }
  }
  slabs_.reserve(slabs_.size() + 1);
  bump_ = static_cast<char*>(::operator new(kSlabBytes));
  slabs_.push_back(bump_);
  left_ = kSlabBytes;
}

KvMap::Entry* KvMap::make_entry(BytesView key, BytesView value) { return pool_->make(key, value); }

void KvMap::drop_entry(Entry* e) { pool_->destroy(e); }

}  // namespace orvane::storage
