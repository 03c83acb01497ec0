/*
 * Carries out the file work of every maintenance copy and the checkpoint built on it. Paths are
 * compared by lexical components, with the file system consulted only where noted. Temporary
 * siblings get random exclusive names and are remembered by device and inode, so that cleanup only
 * ever removes a file this process created. checkpoint_to runs owner, apply and flush steps, then
 * checks the destination and reserves a sibling held by a Temporary. checkpoint_from_temporary
 * copies, verifies and only then links the sibling to the destination, and the Temporary drops the
 * sibling's own name on every return.
 */
#include "storage/copies/checkpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/utf8.h"

namespace orvane::storage {

// ---------------------------------------------------------------------------
// Shared maintenance helpers

namespace maintenance {
namespace {

// A path taken apart into components the way path comparison sees it: an
// optional root, an optional leading "." and the remaining named components
// (".." included, empty and inner "." components dropped).
struct Components {
  bool root = false;
  bool leading_dot = false;
  // Views into the parsed string, so a Components must not outlive the path it came from.
  std::vector<std::string_view> names;

  bool operator==(const Components&) const = default;
};

// Example: "./a//b/." gives leading_dot and names {a, b}; "/./a" gives root and {a}, since its
// first part is the empty one before the slash.
Components components_of(std::string_view path) {
  Components c;
  c.root = !path.empty() && path.front() == '/';
  size_t pos = 0;
  bool first = true;
  // The `<=` makes the part after the last separator (or the whole path when there is none) get
  // visited; pos then passes the end and the loop stops.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // Only the first component of a relative path can be the leading "."; everywhere else "." is
    // dropped.
    if (first && !c.root && part == ".") {
      c.leading_dot = true;
    } else if (!part.empty() && part != ".") {
      c.names.push_back(part);
    }
    first = false;
    pos = end + 1;
  }
  return c;
}

// The first `count` named components of `c` joined by single separators, after
// the root or the leading "." (a path never has both). Built by appending only.
std::string join(const Components& c, size_t count) {
  std::string out;
  if (c.root) out.push_back('/');
  if (c.leading_dot) out.push_back('.');
  for (size_t i = 0; i < count; ++i) {
    // A separator goes in only after a name or a leading ".", so root gives "/a", the dot gives
    // "./a", and neither gives "a/b".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.names[i]);
  }
  return out;
}

}  // namespace

// Purely lexical: "a/../b" and "b" differ, as do a relative and an absolute name for the same
// file.
bool same_path_components(std::string_view first, std::string_view second) {
  return components_of(first) == components_of(second);
}

bool names_store_path(const std::string& store_path, const std::string& destination) {
  auto store_absolute = platform::absolute_path(store_path);
  auto destination_absolute = platform::absolute_path(destination);
  // Without a current directory both stay as they are.
  if (!store_absolute.ok() || !destination_absolute.ok()) return same_path_components(store_path, destination);
  return same_path_components(*store_absolute, *destination_absolute);
}

PathSplit split_path(std::string_view path) {
  Components c = components_of(path);
  PathSplit split;
  // Examples: "dir/f" gives directory "dir" and file "f"; "f" gives directory ""; "/f" gives "/";
  // "/" and "" give ".".
  if (!c.names.empty()) {
    split.directory = join(c, c.names.size() - 1);
    // A final ".." names a directory rather than a file, so it yields no file name and the sibling
    // takes the fallback word.
    if (c.names.back() != "..") {
      split.has_file_name = true;
      split.file_name.append(c.names.back());
    }
  } else if (!c.leading_dot) {
    // The bare root or an empty path: no parent at all. (A lone "." has the
    // current directory as its parent: the directory stays empty.)
    split.directory.push_back('.');
  }
  return split;
}

// Example: "backups/db" with infix ".checkpoint-" and random 0x2a gives
// "backups/.db.checkpoint-000000000000002a.tmp".
std::string sibling_path(std::string_view destination, std::string_view infix, std::string_view fallback_word,
                         uint64_t random, size_t name_max) {
  PathSplit split = split_path(destination);
  char digits[17];
  // Sixteen hex digits plus the terminator fill the 17-byte buffer exactly.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
  auto name_from = [&](std::string_view stem) {
    std::string name = ".";
    name += stem;
    name += infix;
    name += digits;
    name += ".tmp";
    return name;
  };
  // A name that utf8_lossy would alter is treated as unusable and replaced by the fallback word.
  const bool usable = split.has_file_name && utf8_lossy(split.file_name) == split.file_name;
  std::string name = name_from(usable ? std::string_view(split.file_name) : fallback_word);
  // A destination name close to the limit is valid, but its sibling would not be.
  if (name.size() > name_max) name = name_from(fallback_word);
  // A bare file name yields a bare sibling name, relative to the current directory like the
  // destination.
  if (split.directory.empty()) return name;
  std::string out = split.directory;
  // Keeps the root directory "/" from becoming "//".
  if (out.back() != '/') out.push_back('/');
  return out + name;
}

platform::SysResult<int> create_exclusive(const std::string& path) {
  return platform::open_file(path, platform::OpenMode::WriteExclusive);
}

platform::SysResult<int> open_existing(const std::string& path) {
  return platform::open_file(path, platform::OpenMode::ReadWrite);
}

platform::SysResult<FileId> file_id(int fd) {
  auto info = platform::stat_fd(fd);
  if (!info.ok()) return info.take_error();
  return FileId{info->device, info->inode};
}

void remove_path(const std::string& path) { (void)::unlink(path.c_str()); }

// A failed stat means the name is gone or unreachable, and then nothing is removed.
void remove_if_same(const std::string& path, const FileId& id) {
  auto info = platform::stat_path(path);
  if (!info.ok()) return;
  if (FileId{info->device, info->inode} == id) remove_path(path);
}

// Positional reads and writes at the same offset; the first zero-byte read ends the copy, so the
// returned offset is the byte count (0 for an empty source).
platform::SysResult<uint64_t> copy_contents(int src, int dst) {
  char buf[kCopyBufferSize];
  uint64_t offset = 0;
  for (;;) {
    auto got = platform::read_at(src, buf, sizeof buf, offset);
    if (!got.ok()) return got.take_error();
    if (*got == 0) return offset;
    auto wrote = platform::write_at(dst, buf, *got, offset);
    if (!wrote.ok()) return wrote.take_error();
    offset += *got;
  }
}

platform::SysStatus publish(const std::string& temporary, const std::string& destination) {
  // The temporary's identity is taken first: after the link the destination names the same inode,
  // which lets a failed sync remove only that file.
  auto info = platform::stat_path(temporary);
  if (!info.ok()) return info.take_error();
  auto linked = platform::link_file(temporary, destination);
  if (!linked.ok()) return linked;
  auto synced = platform::sync_parent_directory(destination);
  if (!synced.ok()) {
    remove_if_same(destination, FileId{info->device, info->inode});
    return synced;
  }
  return {};
}

namespace {

// The longest file name the directory of `path` takes; kDefaultNameMax when the
// system cannot tell (a directory that does not exist, among others).
size_t directory_name_max(std::string_view path) {
  const std::string directory = split_path(path).directory;
  // pathconf gives -1 on error or when there is no limit, and both fall back to the default.
  const long limit = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : kDefaultNameMax;
}

}  // namespace

Result<Reserved, ReserveFailure> reserve_sibling(std::string_view destination, std::string_view infix,
                                                 std::string_view fallback_word, bool keep_open) {
  // Computed once, since every attempt puts its name in the same directory.
  const size_t name_max = directory_name_max(destination);
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    unsigned char raw[8];
    auto filled = platform::fill_entropy(raw, sizeof raw);
    if (!filled.ok()) return err(ReserveFailure{ReserveFailure::Kind::Entropy, filled.error()});
    std::string path = sibling_path(destination, infix, fallback_word, get_u64_le(raw), name_max);
    auto fd = create_exclusive(path);
    if (!fd.ok()) {
      // Only a name collision is retried; any other creation error ends the reservation.
      if (fd.error() == EEXIST) continue;
      return err(ReserveFailure{ReserveFailure::Kind::Io, fd.error()});
    }
    auto id = file_id(*fd);
    if (!id.ok()) {
      // The descriptor still proves the file is ours: remove it at once.
      platform::close_file(*fd);
      remove_path(path);
      return err(ReserveFailure{ReserveFailure::Kind::Io, id.error()});
    }
    Reserved reserved{std::move(path), *id, *fd};
    if (!keep_open) {
      platform::close_file(reserved.fd);
      reserved.fd = -1;
    }
    return reserved;
  }
  // Reached only when all kReserveAttempts random names already existed.
  return err(ReserveFailure{ReserveFailure::Kind::Unavailable});
}

EngineError reserve_failure_engine_error(const ReserveFailure& f, std::string_view word) {
  switch (f.kind) {
    case ReserveFailure::Kind::Entropy:
      return EngineError::io("failed to obtain randomness for " + std::string(word) +
                                 " temporary file: " + platform::error_text(f.err),
                             f.err);
    case ReserveFailure::Kind::Io:
      return EngineError::from_errno(f.err);
    case ReserveFailure::Kind::Unavailable:
      break;
  }
  // Running out of names is reported as EEXIST, the error every attempt met.
  return EngineError::io("could not reserve a " + std::string(word) + " temporary file", EEXIST);
}

// A moved-from Temporary has an empty path, so the file is removed once.
Temporary::~Temporary() {
  if (!path_.empty()) remove_path(path_);
}

}  // namespace maintenance

// ---------------------------------------------------------------------------
// CheckpointError

std::string_view error_text(CheckpointErrorKind kind) {
  using Kind = CheckpointErrorKind;
  // The kinds whose message carries a detail (store, I/O and entropy text) have a "{}" slot for
  // it.
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::Io:
      return "I/O error: {}";
    case Kind::DestinationExists:
      return "checkpoint destination already exists";
    case Kind::DestinationSameAsSource:
      return "checkpoint destination must differ from source store";
    case Kind::IdentityMismatch:
      return "checkpoint store identity does not match source";
    case Kind::VerificationMismatch:
      return "checkpoint verification does not match copied bytes";
    case Kind::Entropy:
      return "failed to obtain randomness for checkpoint temporary file: {}";
    case Kind::TemporaryUnavailable:
      return "could not reserve a checkpoint temporary file";
  }
  // Reached only for a value outside the listed kinds.
  return "checkpoint error";
}

// ---------------------------------------------------------------------------
// Checkpoints

namespace checkpoint {

// Example: for store "/data/s.db", the existing "/data/x/../s.db" passes the lexical checks but
// has the same canonical path and is refused as DestinationSameAsSource.
Status<CheckpointError> ensure_distinct_destination(const std::string& store_path, const std::string& destination) {
  using Kind = CheckpointError::Kind;
  if (maintenance::names_store_path(store_path, destination)) {
    return err(CheckpointError::of(Kind::DestinationSameAsSource));
  }
  // A destination that appears after this check is still refused later, since publish links
  // exclusively.
  if (!platform::stat_path(destination).ok()) return {};
  auto store_canonical = platform::canonical_path(store_path);
  if (!store_canonical.ok()) return err(maintenance::io_error<CheckpointError>(store_canonical.error()));
  auto dest_canonical = platform::canonical_path(destination);
  if (!dest_canonical.ok()) return err(maintenance::io_error<CheckpointError>(dest_canonical.error()));
  if (maintenance::same_path_components(*store_canonical, *dest_canonical)) {
    return err(CheckpointError::of(Kind::DestinationSameAsSource));
  }
  return err(CheckpointError::of(Kind::DestinationExists));
}

CheckpointResult<std::string> reserve_temporary_sibling(const std::string& destination) {
  auto reserved = maintenance::reserve_sibling(destination, ".checkpoint-", "checkpoint");
  // The sibling is created with its descriptor closed, so only its path is handed on.
  if (reserved.ok()) return std::move(reserved).value().path;
  return err(maintenance::reserve_failure_error<CheckpointError>(reserved.error()));
}

}  // namespace checkpoint

CheckpointResult<CheckpointReport> checkpoint_to(Store& store, const std::string& destination) {
  if (auto own = store.ensure_opener_process(); !own.ok()) return fail_store(std::move(own).error());
  if (auto applied = store.ensure_applied(); !applied.ok()) return fail_store(std::move(applied).error());
  // Owner, apply and flush run before any destination check, so their failures surface as Store
  // errors first.
  auto flushed = store.flush();
  if (!flushed.ok()) return fail_store(std::move(flushed).error());
  ORVANE_TRY(checkpoint::ensure_distinct_destination(store.path(), destination));
  ORVANE_ASSIGN(std::string reserved, checkpoint::reserve_temporary_sibling(destination));
  // Owning the name here removes the sibling on every return; after a successful publish the
  // destination's link keeps the file alive.
  maintenance::Temporary temporary(std::move(reserved));
  return checkpoint_from_temporary(store, temporary.path(), destination);
}

CheckpointResult<CheckpointReport> checkpoint_from_temporary(Store& store, const std::string& temporary,
                                                            const std::string& destination) {
  using Kind = CheckpointError::Kind;
  // The returned count is the number of bytes written into the temporary.
  auto copied = store.backup_to(temporary);
  if (!copied.ok()) return fail_store(std::move(copied).error());

  // The copy is proven before it gets the destination's name.
  auto verified = Store::verify(temporary);
  if (!verified.ok()) return fail_store(std::move(verified).error());
  const VerifyReport& report = *verified;
  if (report.header.store_id != store.header().store_id) return err(CheckpointError::of(Kind::IdentityMismatch));
  // The copy must match the bytes written, and valid_bytes short of file_bytes means its tail did
  // not verify.
  if (report.file_bytes != *copied || report.valid_bytes < report.file_bytes) {
    return err(CheckpointError::of(Kind::VerificationMismatch));
  }

  auto published = maintenance::publish(temporary, destination);
  if (!published.ok()) {
    // EEXIST here means the destination appeared after ensure_distinct_destination succeeded.
    if (published.error() == EEXIST) return err(CheckpointError::of(Kind::DestinationExists));
    return err(maintenance::io_error<CheckpointError>(published.error()));
  }

  CheckpointReport out;
  out.source_store_id = store.header().store_id;
  out.checkpoint_store_id = report.header.store_id;
  // Equal to report.file_bytes, as checked above.
  out.file_bytes = *copied;
  out.valid_bytes = report.valid_bytes;
  out.keys = report.keys;
  out.committed_transactions = report.committed_transactions;
  out.pending_transactions = report.pending_transactions;
  return out;
}

}  // namespace orvane::storage
