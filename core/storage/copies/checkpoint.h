#pragma once
// Checkpoints: a verified byte-for-byte copy of an open store's file in a file
// that did not exist before. The copy is written, synced and verified under a
// temporary sibling of the destination, then published by linking it to the
// destination's name exclusively, so nothing is ever overwritten or renamed and
// the destination never exists in part; the temporary is always removed.
//
// This header also holds the file helpers that every maintenance copy shares
// (checkpoints, snapshots, restores, compacted copies and generations):
// component-wise path comparison, exclusive creation, buffered copies, removal
// of files this process created, the reservation of temporary siblings and the
// publication of a finished temporary under the destination's name.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/base/platform.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

using StoreId = std::array<unsigned char, 16>;

struct CheckpointReport {
  StoreId source_store_id{};
  StoreId checkpoint_store_id{};
  uint64_t file_bytes = 0;
  uint64_t valid_bytes = 0;
  uint64_t keys = 0;
  uint64_t committed_transactions = 0;
  uint64_t pending_transactions = 0;
};

enum class CheckpointErrorKind : uint8_t {
  Store = 0,
  Io = 1,                 // the text is the I/O error's
  DestinationExists = 2,
  DestinationSameAsSource = 3,
  IdentityMismatch = 4,
  VerificationMismatch = 5,
  Entropy = 6,            // the text is the entropy source's
  TemporaryUnavailable = 7,
};
std::string_view error_text(CheckpointErrorKind kind);
using CheckpointError = DomainError<CheckpointErrorKind>;

template <class T>
using CheckpointResult = Result<T, CheckpointError>;

// Copies the file of `store` to `destination`, which must not exist, and proves
// the copy by verifying it. The store is synced first (whatever its durability
// mode) and is otherwise unchanged. On failure no new file is left behind; a
// process killed meanwhile leaves no destination or a complete one.
[[nodiscard]] CheckpointResult<CheckpointReport> checkpoint_to(Store& store, const std::string& destination);

// The copy of checkpoint_to once the temporary sibling exists: the store file is
// copied into `temporary` and synced, the temporary is verified against the
// store, and only then published as `destination` (maintenance::publish). Does
// not remove the temporary.
[[nodiscard]] CheckpointResult<CheckpointReport> checkpoint_from_temporary(Store& store, const std::string& temporary,
                                                                          const std::string& destination);

namespace checkpoint {

// Succeeds when `destination` does not exist. The store's own file (by path, a
// relative destination taken against the current directory, or by the canonical
// path of an existing destination) is DestinationSameAsSource; every other
// existing file is DestinationExists.
[[nodiscard]] Status<CheckpointError> ensure_distinct_destination(const std::string& store_path,
                                                                  const std::string& destination);

// Creates a new, empty temporary sibling of `destination` (".<name>.checkpoint-
// <16 hex digits>.tmp", with "checkpoint" for a name that would make it too
// long for its directory) exclusively and gives its path.
[[nodiscard]] CheckpointResult<std::string> reserve_temporary_sibling(const std::string& destination);

}  // namespace checkpoint

namespace maintenance {

// The size of the buffer every byte copy goes through.
inline constexpr size_t kCopyBufferSize = 8 * 1024;
// How many random names a temporary reservation tries before giving up.
inline constexpr int kReserveAttempts = 16;

// True when the two paths have the same components: repeated separators, a
// trailing separator and "." components after the first do not count. Nothing
// is resolved and the file system is not consulted.
bool same_path_components(std::string_view first, std::string_view second);

// True when `destination` has the components of the store's path `store_path`
// once both are absolute: a relative path is taken against the current
// directory, and nothing is resolved. A store keeps its path absolute, so this
// holds after the process changed its current directory too.
bool names_store_path(const std::string& store_path, const std::string& destination);

// The directory a sibling of `path` lives in ("" for a bare file name, "." when
// the path has no parent at all) and the path's final file name, if it has one.
struct PathSplit {
  std::string directory;
  bool has_file_name = false;
  std::string file_name;
};
PathSplit split_path(std::string_view path);

// The longest file name assumed where the system cannot tell.
inline constexpr size_t kDefaultNameMax = 255;

// The path of the sibling of `destination` named "." + file name + infix +
// 16 lower-case hex digits of `random` + ".tmp"; `fallback_word` replaces a file
// name that is missing or not valid UTF-8, and one that would make the
// sibling's name longer than `name_max` bytes.
std::string sibling_path(std::string_view destination, std::string_view infix, std::string_view fallback_word,
                         uint64_t random, size_t name_max = kDefaultNameMax);

// Why a sibling reservation failed.
struct ReserveFailure {
  enum class Kind : uint8_t { Entropy, Io, Unavailable };
  Kind kind;
  int err = 0;
};

struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// A temporary sibling just created: its path, its identity and, when asked for,
// its descriptor open for writing (-1 otherwise).
struct Reserved {
  std::string path;
  FileId id;
  int fd = -1;
};

// Creates an empty sibling exclusively under a fresh random name (at most
// kReserveAttempts names) and gives it, its descriptor still open when
// `keep_open` is set; nothing exists on failure.
Result<Reserved, ReserveFailure> reserve_sibling(std::string_view destination, std::string_view infix,
                                                 std::string_view fallback_word, bool keep_open = false);

// The I/O error of a copy whose errors are EngineErrors for a failed sibling
// reservation; `word` names the copy ("compaction", "restore", ...).
EngineError reserve_failure_engine_error(const ReserveFailure& f, std::string_view word);

// Owns the name of a temporary file: removes it when dropped, whatever happened
// to the copy that used it.
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {}
  Temporary(Temporary&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Temporary& operator=(Temporary&&) = delete;
  Temporary(const Temporary&) = delete;
  ~Temporary();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The error `kind` of a maintenance copy's error type E carrying the system's
// text for errno `err`.
template <class E>
E errno_error(typename E::Kind kind, int err) {
  return E::with_text(kind, platform::error_text(err));
}

// The Io error of a maintenance copy's error type E for errno `err`.
template <class E>
E io_error(int err) {
  return errno_error<E>(E::Kind::Io, err);
}

// The error of type E for a failed sibling reservation: Entropy and Io carry
// the errno, and running out of names is TemporaryUnavailable.
template <class E>
E reserve_failure_error(const ReserveFailure& f) {
  switch (f.kind) {
    case ReserveFailure::Kind::Entropy:
      return errno_error<E>(E::Kind::Entropy, f.err);
    case ReserveFailure::Kind::Io:
      return errno_error<E>(E::Kind::Io, f.err);
    case ReserveFailure::Kind::Unavailable:
      break;
  }
  return E::of(E::Kind::TemporaryUnavailable);
}

// Creates `path` for writing, failing when it exists (EEXIST), with permission
// bits 0666 less the umask. Gives the open descriptor or the errno value.
platform::SysResult<int> create_exclusive(const std::string& path);

// Opens the existing file `path` for reading and writing (never creating it).
// Gives the open descriptor or the errno value.
platform::SysResult<int> open_existing(const std::string& path);

// The device and inode of an open file.
platform::SysResult<FileId> file_id(int fd);

// Removes `path`, ignoring failure.
void remove_path(const std::string& path);

// Removes `path` only while it still names the file `id` (a file this process
// created); a file somebody else put there meanwhile is left alone.
void remove_if_same(const std::string& path, const FileId& id);

// Copies `src` from offset 0 to its end into `dst` from offset 0 through one
// buffer of kCopyBufferSize bytes; gives the number of bytes copied.
platform::SysResult<uint64_t> copy_contents(int src, int dst);

// Publishes `temporary`, a complete copy already synced to disk, under the name
// `destination`: links it there exclusively (EEXIST when the destination exists
// in any form, which is left alone), then syncs the destination's directory so
// that the name survives a power loss. When that sync fails the new name is
// removed again, so a failed publication leaves no destination. The temporary
// keeps its own name.
platform::SysStatus publish(const std::string& temporary, const std::string& destination);

}  // namespace maintenance

}  // namespace orvane::storage
