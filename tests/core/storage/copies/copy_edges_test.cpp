// Edge cases of the maintenance copies and backups: counters at the top of
// their range, and paths that name devices, FIFOs or sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "core/storage/store_file_fixture.h"
#include "storage/copies/generation.h"
#include "storage/copies/restore.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::ScratchDir;
using testing::StoreFileBuilder;

constexpr uint64_t kMax = UINT64_MAX;

// A generation's final record carries its high-water marks, and an open hands
// out the next id and sequence. A source one step below the top still opens,
// but its generation would end at the u64 maximum, which no open accepts: it is
// refused instead of written.
TEST(GenerationCounters, FinalCountersStayOpenable) {
  const struct {
    const char* name;
    StoreFileBuilder source;
    bool refused;
  } cases[] = {
      {"transaction id two below the top",
       StoreFileBuilder().put(kMax - 2, 1, "k", "v").commit(kMax - 2, 2), false},
      {"transaction id one below the top", StoreFileBuilder().put(kMax - 1, 1, "k", "v").commit(kMax - 1, 2), true},
      {"sequence two below the top", StoreFileBuilder().put(1, kMax - 3, "k", "v").commit(1, kMax - 2), false},
      {"sequence one below the top", StoreFileBuilder().put(1, kMax - 2, "k", "v").commit(1, kMax - 1), true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.source.write(dir.file("s.db"));
    auto store = must_open(dir.file("s.db"));
    ASSERT_TRUE(store) << c.name;
    auto report = compact_generation_to(*store, dir.file("g.db"));
    if (c.refused) {
      ASSERT_FALSE(report.ok()) << c.name;
      EXPECT_EQ(report.error().message(), "generation high-water counter exhausted") << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.file("g.db"))) << c.name;
      continue;
    }
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().message();
    store.reset();
    auto reopened = Store::open(dir.file("g.db"));
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().message();
    EXPECT_EQ((*reopened)->get("k"), std::optional<BytesView>("v")) << c.name;
  }
}

// A backup opens its destination for writing and truncates it; a character
// device such as /dev/null accepts the bytes but can be neither cut to length
// nor synced, so both are limited to regular files (they fail with EINVAL here).
TEST(BackupDestination, DeviceDestinationTakesTheCopy) {
  ScratchDir dir;
  auto store = must_open(dir.file("s.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("k", "v").ok());
  auto copied = store->backup_to("/dev/null");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(*copied, testing::file_size(dir.file("s.db")));
}

template <class R>
std::string message_of(const R& r) {
  return r.ok() ? "succeeded" : r.error().message();
}

// Binds a Unix socket at `path`; gives its descriptor (closing it leaves the
// socket file in place).
int bind_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Every path argument that the maintenance calls open by name may be a FIFO or
// a socket. open(2) of a FIFO waits for a peer, so without care the call would
// hang for good (the alarm turns such a hang into a failure); each one is
// refused with "not a regular file" instead, whether or not a peer is there.
TEST(NonRegularPaths, FifosAndSocketsAreRefusedWithoutWaiting) {
  ScratchDir dir;
  const std::string store_path = dir.file("s.db");
  auto store = must_open(store_path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("k", "v").ok());
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const int socket_fd = bind_socket(dir.file("sock"));
  // A reader that keeps the FIFO open, so that a writer would not wait.
  const int reader = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const VerifyReport any_report{};

  using Call = std::function<std::string(const std::string&)>;
  const struct {
    const char* name;
    Call call;
  } calls[] = {
      {"verify", [](const std::string& p) { return message_of(Store::verify(p)); }},
      {"backup destination", [&](const std::string& p) { return message_of(store->backup_to(p)); }},
      {"restore source", [&](const std::string& p) { return message_of(restore_copy(p, dir.file("restored.db"))); }},
      {"restore source replaced after its verification",
       [&](const std::string& p) {
         return message_of(restore::restore_verified(p, dir.file("restored.db"), any_report));
       }},
  };
  const struct {
    const char* name;
    std::string path;
    bool drop_reader;
  } targets[] = {
      {"FIFO with a reader", dir.file("fifo"), false},
      {"FIFO without a reader", dir.file("fifo"), true},
      {"socket", dir.file("sock"), false},
  };
  ::alarm(30);
  int open_reader = reader;
  for (const auto& t : targets) {
    if (t.drop_reader && open_reader >= 0) {
      ::close(open_reader);
      open_reader = -1;
    }
    for (const auto& c : calls) {
      EXPECT_EQ(c.call(t.path), "I/O error: not a regular file") << c.name << " on a " << t.name;
    }
  }
  ::alarm(0);
  if (open_reader >= 0) ::close(open_reader);
  ::close(socket_fd);
  EXPECT_FALSE(std::filesystem::exists(dir.file("restored.db")));
  // Devices are still opened: verification reads the empty device to its end.
  EXPECT_EQ(message_of(Store::verify("/dev/null")), "I/O error: failed to fill whole buffer");
}

}  // namespace
}  // namespace orvane::storage
