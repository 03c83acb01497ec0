#pragma once
// A fresh store file in a private temporary directory, removed afterwards: the
// fixture every core test folder uses for tests that need an open store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/engine/engine.h"

namespace orvane::testing {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.orvane";
    reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Drops the open store (if any) and opens the file again with `options`.
  void reopen(const storage::StoreOptions& options = {}) {
    store_.reset();
    auto opened = storage::Store::open_with_options(path_, options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }

  storage::Store& store() { return *store_; }

  // Writes an internal pair directly, bypassing the domain operations.
  void raw_put(BytesView key, BytesView value) { ASSERT_TRUE(store_->put_internal(key, value).ok()); }
  void raw_delete(BytesView key) { ASSERT_TRUE(store_->delete_internal(key).ok()); }

  std::string dir_;
  std::string path_;
  std::unique_ptr<storage::Store> store_;
};

}  // namespace orvane::testing
