#pragma once
// The engine's only door to the operating system: files, syncs, advisory locks,
// canonical paths, entropy and clocks. Every call retries EINTR and short
// transfers itself and reports failure as the errno value, never by throwing.
//
// With ORVANE_FAULT_INJECTION defined, tests can make the Nth call of one kind
// fail (see platform::fault); without it the seam compiles to nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace orvane::storage::platform {

using SysStatus = Status<int>;
template <class T>
using SysResult = Result<T, int>;

// The error of open_file_without_waiting for a FIFO or a socket. No errno
// takes this value; error_text renders it as "not a regular file".
inline constexpr int kNotRegularFile = -1;

// The operating system's text for an errno value (or for kNotRegularFile).
std::string error_text(int err);

enum class OpenMode : uint8_t {
  ReadOnly,         // existing file, read only
  ReadWriteCreate,  // read and write, created when missing
  WriteCreate,      // write only, created when missing, never truncated
  ReadWrite,        // existing file, read and write, never created
  WriteExclusive,   // write only, created; EEXIST when the path exists in any form
};

// Opens `path` close-on-exec; created files get 0666 before the umask.
SysResult<int> open_file(const std::string& path, OpenMode mode);

// Opens `path` as open_file does, for a path that may name something other
// than a regular file: open(2) never waits (a FIFO without a peer would block
// it for good), a FIFO or socket is refused with kNotRegularFile, and the
// descriptor handed back blocks again. Devices and directories are opened as
// open_file would open them.
SysResult<int> open_file_without_waiting(const std::string& path, OpenMode mode);

// Gives the file `path` the additional name `new_path` (link(2)). Fails with
// EEXIST when `new_path` exists in any form, so nothing is ever replaced.
SysStatus link_file(const std::string& path, const std::string& new_path);
// Closes `fd`, ignoring errors (there is nothing left to do about them).
void close_file(int fd);

// Reads up to `n` bytes at `offset`, stopping early only at the end of the
// file; gives the number of bytes read.
SysResult<uint64_t> read_at(int fd, char* buf, uint64_t n, uint64_t offset);
// Tells the system that `len` bytes at `offset` will be read once, in order,
// so that it reads ahead of the reader further than it would. Advice only:
// nothing fails, and what the reads give stays the same.
void advise_sequential(int fd, uint64_t offset, uint64_t len);
// Writes all `n` bytes at `offset`. On failure, `*done` (when given) holds how
// many bytes from the start of `buf` reached the file before the failing call.
SysStatus write_at(int fd, const char* buf, uint64_t n, uint64_t offset, uint64_t* done = nullptr);

// Full sync (data and metadata) when `full` is set, data sync otherwise.
SysStatus sync(int fd, bool full);
// Syncs the directory that holds `path`, so that a file just created there
// keeps its name after a power loss.
SysStatus sync_parent_directory(const std::string& path);
SysStatus truncate(int fd, uint64_t length);

struct FileInfo {
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = true;  // a regular file (not a device, pipe or socket)
};
SysResult<FileInfo> stat_fd(int fd);
SysResult<FileInfo> stat_path(const std::string& path);

// Non-blocking advisory locks on the whole file. A held lock fails with EWOULDBLOCK.
SysStatus lock_exclusive(int fd);
SysStatus lock_shared(int fd);
void unlock(int fd);

// The absolute path with symbolic links, "." and ".." resolved.
SysResult<std::string> canonical_path(const std::string& path);
// `path` made absolute by putting the current directory in front of a relative
// path. Nothing is resolved: "x/../y" stays as it is, and the file need not exist.
SysResult<std::string> absolute_path(const std::string& path);

// Fills `buf` from the operating system's entropy source (at most 256 bytes per request).
SysStatus fill_entropy(void* buf, size_t n);

// `n` bytes of zero-filled memory straight from the operating system, or
// nullptr; release_pages gives them back at once. For large tables that are
// replaced as a whole, whose memory a heap allocator might keep after freeing.
void* map_pages(size_t n);
void release_pages(void* p, size_t n);
// Asks that mapped memory be backed by large pages where the system allows
// it, so that random reads over a big table miss the address translation
// caches less often. Advice only: nothing fails.
void advise_large_pages(void* p, size_t n);

struct WallTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};
WallTime wall_clock();
// Nanoseconds of a monotonic clock with an arbitrary origin.
uint64_t monotonic_ns();

#ifdef ORVANE_FAULT_INJECTION
namespace fault {

// Link covers link_file; the values are fixed, tests name them by number.
enum class Op : uint8_t { Open, Read, Write, Sync, Truncate, Link };

// An `err` for arm() that kills the process with SIGKILL at the armed call,
// before the call does anything: a crash at exactly that point.
inline constexpr int kKillProcess = -9;

// Makes the `nth` call of `op` from now (1 = the next one) fail with `err`. For
// Write, a `short_bytes` of zero or more first writes that many bytes of the
// request (a torn write) and then fails. Each op holds one pending fault.
void arm(Op op, uint64_t nth, int err, int64_t short_bytes = -1);
// Clears every pending fault.
void disarm();
// Number of calls of `op` made since the last disarm.
uint64_t calls(Op op);

}  // namespace fault
#endif

// The id of the calling process, read from memory: it is renewed in the child
// of every fork before the child's own code runs.
int process_id();

}  // namespace orvane::storage::platform
