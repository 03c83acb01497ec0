/*
 * Implements the platform calls on POSIX: each wraps one family of system calls, retries EINTR in
 * a loop and turns failure into the errno value carried by SysResult or SysStatus. Reads and
 * writes split a request into chunks of at most 1 GiB and loop until done, end of file or an
 * error. When fault injection is compiled in, each file operation first passes ORVANE_FAULT_POINT,
 * which counts the call in a per-operation slot under one mutex and may make it fail. Otherwise
 * the macro gives constant false values that leave each check dead.
 */
#include "storage/base/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#if defined(__APPLE__)
#include <sys/random.h>
#endif

#ifdef ORVANE_FAULT_INJECTION
#include <array>
#include <mutex>
#endif

namespace orvane::storage::platform {

#ifdef ORVANE_FAULT_INJECTION
namespace fault {
namespace {

// Pending fault of one Op: remaining counts down to the failing call, a short_bytes of -1 means no
// torn write, and calls counts every call since the last disarm.
struct Slot {
  bool armed = false;
  uint64_t remaining = 0;
  int err = 0;
  int64_t short_bytes = -1;
  uint64_t calls = 0;
};

std::mutex g_mutex;
// One slot per Op value, indexed by its number; the six slots match the six Op values.
std::array<Slot, 6> g_slots;

}  // namespace

void arm(Op op, uint64_t nth, int err, int64_t short_bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot& s = g_slots[static_cast<size_t>(op)];
  // An nth of zero clears the pending fault instead of arming it; re-arming replaces the pending
  // fault but keeps the call count.
  s.armed = nth > 0;
  s.remaining = nth;
  s.err = err;
  s.short_bytes = short_bytes;
}

void disarm() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_slots = {};
}

uint64_t calls(Op op) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_slots[static_cast<size_t>(op)].calls;
}

// Counts one call of `op`; gives true (with the error and torn length) when
// this call is the one that must fail.
static bool hit(Op op, int& err, int64_t& short_bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot& s = g_slots[static_cast<size_t>(op)];
  ++s.calls;
  if (!s.armed) return false;
  // With nth 3, the first two calls bring remaining to 2 and 1 and pass; the third brings it to 0
  // and fails.
  if (--s.remaining > 0) return false;
  s.armed = false;
  // The process dies here, before the wrapped call does anything.
  if (s.err == kKillProcess) ::kill(::getpid(), SIGKILL);
  err = s.err;
  short_bytes = s.short_bytes;
  return true;
}

}  // namespace fault

// Declares fault_hit_, fault_err_ and fault_short_ in the calling scope, so a scope holds at most
// one fault point; the cast silences the unused warning where the torn length is not read.
#define ORVANE_FAULT_POINT(op)                                      \
  int fault_err_ = 0;                                               \
  int64_t fault_short_ = -1;                                        \
  const bool fault_hit_ = fault::hit(fault::Op::op, fault_err_, fault_short_); \
  (void)fault_short_
#else
#define ORVANE_FAULT_POINT(op) \
  constexpr bool fault_hit_ = false; \
  constexpr int fault_err_ = 0;      \
  constexpr int64_t fault_short_ = -1; \
  (void)fault_short_
#endif

// kNotRegularFile is checked first because it is no errno value that strerror_r could render.
std::string error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r may return a static string instead of filling `buf`.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("unknown error");
#else
  // The XSI variant returns nonzero for a number it does not know, giving "unknown error" followed
  // by the number.
  if (strerror_r(err, buf, sizeof buf) != 0) return "unknown error " + std::to_string(err);
  return buf;
#endif
}

static int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadOnly:
      return O_CLOEXEC | O_RDONLY;
    case OpenMode::ReadWriteCreate:
      return O_CLOEXEC | O_RDWR | O_CREAT;
    case OpenMode::WriteCreate:
      return O_CLOEXEC | O_WRONLY | O_CREAT;
    case OpenMode::ReadWrite:
      return O_CLOEXEC | O_RDWR;
    case OpenMode::WriteExclusive:
      return O_CLOEXEC | O_WRONLY | O_CREAT | O_EXCL;
  }
  // Reached only for a value outside the enumeration, which falls back to read-only.
  return O_CLOEXEC | O_RDONLY;
}

static SysResult<int> open_with_flags(const std::string& path, int flags) {
  for (;;) {
    // The 0666 mode is used only when O_CREAT creates the file, and the umask then narrows it.
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return err(errno);
  }
}

static bool is_pipe_or_socket(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

SysResult<int> open_file(const std::string& path, OpenMode mode) {
  ORVANE_FAULT_POINT(Open);
  if (fault_hit_) return err(fault_err_);
  return open_with_flags(path, open_flags(mode));
}

SysResult<int> open_file_without_waiting(const std::string& path, OpenMode mode) {
  ORVANE_FAULT_POINT(Open);
  if (fault_hit_) return err(fault_err_);
  // O_NONBLOCK keeps open(2) from waiting on a FIFO with no peer; O_NOCTTY keeps a terminal from
  // becoming the controlling terminal.
  auto opened = open_with_flags(path, open_flags(mode) | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) {
    // A socket, or a FIFO opened for writing while nobody reads it, fails with
    // ENXIO instead of opening.
    struct stat st {};
    // ENXIO becomes kNotRegularFile only when stat confirms a FIFO or socket; any other ENXIO
    // passes through unchanged.
    if (opened.error() == ENXIO && ::stat(path.c_str(), &st) == 0 && is_pipe_or_socket(st.st_mode)) {
      return err(kNotRegularFile);
    }
    return opened;
  }
  const int fd = *opened;
  struct stat st {};
  int failure = 0;
  // A FIFO opened for reading succeeds without a writer, so the type is checked again on the
  // descriptor itself.
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (is_pipe_or_socket(st.st_mode)) {
    failure = kNotRegularFile;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK makes reads and writes block again for the caller; on any failure in
    // these checks the descriptor is closed before the error is returned.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) failure = errno;
  }
  if (failure != 0) {
    ::close(fd);
    return err(failure);
  }
  return fd;
}

SysStatus link_file(const std::string& path, const std::string& new_path) {
  ORVANE_FAULT_POINT(Link);
  if (fault_hit_) return err(fault_err_);
  // link(2) is not interrupted by signals on local file systems, but a network
  // file system may report EINTR; the link was then not made.
  for (;;) {
    if (::link(path.c_str(), new_path.c_str()) == 0) return {};
    if (errno != EINTR) return err(errno);
  }
}

void close_file(int fd) {
  if (fd >= 0) ::close(fd);
}

SysResult<uint64_t> read_at(int fd, char* buf, uint64_t n, uint64_t offset) {
  ORVANE_FAULT_POINT(Read);
  if (fault_hit_) return err(fault_err_);
  uint64_t done = 0;
  while (done < n) {
    // Keep every single request within what read(2) accepts.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
    // off_t is signed, so a position past INT64_MAX cannot be passed and is reported as EOVERFLOW.
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) return err(EOVERFLOW);
    ssize_t r = ::pread(fd, buf + done, chunk, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    // End of file: the count so far is returned, which may be less than n or zero.
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
  }
  return done;
}

void advise_sequential(int fd, uint64_t offset, uint64_t len) {
  // Ranges whose end would pass INT64_MAX are dropped without a word, since off_t cannot hold them
  // and the call is advice only.
  if (offset > static_cast<uint64_t>(INT64_MAX) || len > static_cast<uint64_t>(INT64_MAX) - offset) return;
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_SEQUENTIAL);
}

SysStatus write_at(int fd, const char* buf, uint64_t n, uint64_t offset, uint64_t* done_out) {
  uint64_t done = 0;
  // done_out is reset before the fault point, so an injected plain failure reports zero bytes
  // written.
  if (done_out != nullptr) *done_out = 0;
  ORVANE_FAULT_POINT(Write);
  uint64_t limit = n;
  if (fault_hit_) {
    if (fault_short_ < 0) return err(fault_err_);
    // A torn write: with n 100 and short_bytes 40, the loop writes 40 bytes, then the injected
    // error is returned with done 40.
    limit = std::min<uint64_t>(n, static_cast<uint64_t>(fault_short_));
  }
  // Every failure once writing has started records in done_out the bytes written before the
  // failing call.
  const auto fail = [&](int e) {
    if (done_out != nullptr) *done_out = done;
    return err(e);
  };
  while (done < limit) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(limit - done, 1u << 30));
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) return fail(EFBIG);
    ssize_t r = ::pwrite(fd, buf + done, chunk, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A zero-byte write of a non-empty request makes no progress; report it
    // rather than spin.
    if (r == 0) return fail(EIO);
    done += static_cast<uint64_t>(r);
  }
  if (fault_hit_) return fail(fault_err_);
  return {};
}

SysStatus sync_parent_directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = -1;
  {
    // Only the open is a fault point here; the sync below passes its own Sync fault point.
    ORVANE_FAULT_POINT(Open);
    if (fault_hit_) return err(fault_err_);
    auto opened = open_with_flags(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened.ok()) return opened.take_error();
    fd = *opened;
  }
  // The directory is closed whatever the sync gave, and the sync's result is returned; a close
  // error is ignored.
  auto synced = sync(fd, /*full=*/true);
  ::close(fd);
  return synced;
}

SysStatus sync(int fd, bool full) {
  ORVANE_FAULT_POINT(Sync);
  if (fault_hit_) return err(fault_err_);
  for (;;) {
#if defined(__APPLE__)
    (void)full;
    // On Apple systems F_FULLFSYNC serves both modes, asking the drive to flush its own cache as
    // well.
    int r = ::fcntl(fd, F_FULLFSYNC);
#else
    int r = full ? ::fsync(fd) : ::fdatasync(fd);
#endif
    if (r == 0) return {};
    if (errno != EINTR) return err(errno);
  }
}

SysStatus truncate(int fd, uint64_t length) {
  ORVANE_FAULT_POINT(Truncate);
  if (fault_hit_) return err(fault_err_);
  // Lengths beyond INT64_MAX do not fit off_t and fail with EFBIG before any call.
  if (length > static_cast<uint64_t>(INT64_MAX)) return err(EFBIG);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return err(errno);
  }
}

static FileInfo info_of(const struct stat& st) {
  FileInfo info;
  // A negative st_size is clamped to zero instead of wrapping to a huge unsigned value.
  info.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.regular = S_ISREG(st.st_mode);
  return info;
}

SysResult<FileInfo> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno);
  return info_of(st);
}

SysResult<FileInfo> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(errno);
  return info_of(st);
}

static SysStatus lock_with(int fd, int op) {
  for (;;) {
    // LOCK_NB is always added, so a lock held elsewhere fails with EWOULDBLOCK instead of waiting;
    // only EINTR is retried.
    if (::flock(fd, op | LOCK_NB) == 0) return {};
    if (errno != EINTR) return err(errno);
  }
}

SysStatus lock_exclusive(int fd) { return lock_with(fd, LOCK_EX); }
SysStatus lock_shared(int fd) { return lock_with(fd, LOCK_SH); }
void unlock(int fd) { (void)::flock(fd, LOCK_UN); }

namespace {

// A buffer the C library allocated, freed however the copy of it ends (the
// copy may throw std::bad_alloc).
struct FreeBuffer {
  void operator()(char* p) const noexcept { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeBuffer>;

}  // namespace

SysResult<std::string> canonical_path(const std::string& path) {
  // realpath with a null buffer allocates its result with malloc; CBuffer frees it even when
  // building the string throws.
  const CBuffer resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return err(errno);
  return std::string(resolved.get());
}

SysResult<std::string> absolute_path(const std::string& path) {
  // An absolute path is returned as given, with nothing resolved.
  if (!path.empty() && path.front() == '/') return path;
  const CBuffer cwd(::getcwd(nullptr, 0));
  if (!cwd) return err(errno);
  std::string out(cwd.get());
  // The slash is added only when missing: a current directory "/home" with "x" gives "/home/x",
  // "/" with "x" gives "/x", and an empty path gives the directory with a trailing slash.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

SysStatus fill_entropy(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getentropy refuses requests over 256 bytes, so 600 bytes take chunks of 256, 256 and 88; an
    // EINTR retries the same chunk.
    size_t chunk = std::min<size_t>(n, 256);
    if (::getentropy(p, chunk) != 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    p += chunk;
    n -= chunk;
  }
  return {};
}

void* map_pages(size_t n) {
  // An anonymous private mapping comes zero-filled; MAP_FAILED becomes nullptr, the only failure
  // signal.
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void release_pages(void* p, size_t n) {
  if (p != nullptr) ::munmap(p, n);
}

void advise_large_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t n) {
#ifdef MADV_HUGEPAGE
  // Only where MADV_HUGEPAGE exists; the madvise result is ignored, and elsewhere nothing happens.
  if (p != nullptr) ::madvise(p, n, MADV_HUGEPAGE);
#endif
}

WallTime wall_clock() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // ts starts zeroed, so a failing clock_gettime gives 0 seconds and 0 nanoseconds.
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

uint64_t monotonic_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds times 1e9 plus nanoseconds: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {
// getpid is a system call, and writes ask for the id on every record; the child
// handler keeps the remembered id right across fork.
std::atomic<int> g_process_id{0};
// Registered during static initialisation with only a child handler, which refreshes the cached id
// so the child does not report its parent's id.
[[maybe_unused]] const int g_process_id_renewal = ::pthread_atfork(
    nullptr, nullptr, [] { g_process_id.store(static_cast<int>(::getpid()), std::memory_order_relaxed); });
}  // namespace

int process_id() {
  int pid = g_process_id.load(std::memory_order_relaxed);
  // Zero means the id has not been read yet; concurrent first callers each call getpid and store
  // the same value.
  if (pid == 0) {
    pid = static_cast<int>(::getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace orvane::storage::platform
