#pragma once
// The scratch store file of the fuzz targets that go through the file system.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fuzz_check.h"

// The path "store" inside a fresh directory made from the mkdtemp template
// `templ`; the directory and all in it are removed when the process exits.
// Call it once per process (each target keeps the result in a static).
inline std::string make_scratch_store(std::string templ) {
  FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
  static std::string dir;
  dir = templ;
  atexit([] { std::error_code ec; std::filesystem::remove_all(dir, ec); });
  return dir + "/store";
}
