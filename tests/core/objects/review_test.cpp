// Reference listings called the way the Python binding calls them when the
// caller gives no name prefix: with an empty view that has no storage behind it.
// The listing must keep every name without handing that null pointer to memcmp
// (the sanitizer build reports it otherwise).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "objects/objects.h"
#include "storage/engine.h"

namespace orvane::objects {
namespace {

TEST(ObjectListingReview, EmptyPrefixWithoutStorageKeepsEveryName) {
  char tmpl[] = "/tmp/orvane-objreview-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto opened = storage::Store::open(dir + "/s.orvane");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    storage::Store& store = *opened.value();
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::objects
