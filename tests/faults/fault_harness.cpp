/*
 * Implements the harness's file helpers and scratch directory: whole-file reads and truncating
 * writes, sorted directory listings, and reopening a store to read its content. Each test gets a
 * fresh mkdtemp directory and starts and ends with faults disarmed.
 */
#include "fault_harness.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvane::faults {

// A missing or unreadable file yields empty Bytes.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, BytesView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Content reopen_content(const std::string& path) {
  auto store = storage::Store::open(path);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message());
  // A failed open has already marked the test failed; returning an empty map avoids dereferencing
  // the error.
  if (!store.ok()) return {};
  return content(**store);
}

void FaultTest::SetUp() {
  fault::disarm();
  std::string templ = ::testing::TempDir() + "orvane-faults-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so templ holds the created path afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  dir_ = templ;
}

void FaultTest::TearDown() {
  fault::disarm();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace orvane::faults
