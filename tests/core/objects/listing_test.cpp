// Reference listings called the way the Python binding calls them when the
// caller gives no name prefix: with an empty view that has no storage behind it.
// The listing must keep every name without handing that null pointer to memcmp
// (the sanitizer build reports it otherwise).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/temp_store.h"
#include "objects/objects.h"
#include "storage/engine/engine.h"

namespace orvane::objects {
namespace {

using ObjectListing = orvane::testing::TempStore;

TEST_F(ObjectListing, EmptyPrefixWithoutStorageKeepsEveryName) {
  {
    storage::Store& store = *store_;
    auto id = put_object(store, "content");
    ASSERT_TRUE(id.ok());
    for (const char* name : {"b", "a"}) ASSERT_TRUE(link_object(store, "ns", name, *id).ok());

    const BytesView no_prefix;
    ASSERT_EQ(no_prefix.data(), nullptr);
    auto refs = list_object_refs(store, "ns", no_prefix);
    ASSERT_TRUE(refs.ok());
    std::vector<Bytes> names;
    for (const ObjectRef& ref : *refs) names.push_back(ref.name);
    EXPECT_EQ(names, (std::vector<Bytes>{"a", "b"}));
  }
}

}  // namespace
}  // namespace orvane::objects
