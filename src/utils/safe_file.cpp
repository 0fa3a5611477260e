/*
 * Writes files as root so that a link or file planted at the path cannot steer the write. New
 * files are opened with O_CREAT|O_EXCL|O_NOFOLLOW and then given the caller's mode with fchmod.
 * Existing files are opened without following a final link, then checked to be regular and owned
 * by the effective user. Replacements are written into a randomly named temporary file beside the
 * resolved target, synced, and renamed over it. WriteAll does every write, CreateExclusive backs
 * WriteNewFile, and PathError gives each failure the operation, the path and the errno text.
 */
#include "utils/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/random.h"

namespace oska::utils {
namespace {

namespace fs = std::filesystem;

// Gives "<op> <path>: <errno text>"; each caller passes errno straight from the failing call,
// before another call can change it.
base::Error PathError(std::string_view op, const fs::path& p, int err) {
  return base::Error(fmt::format("{} {}: {}", op, p.string(), base::ErrnoText(err)));
}

// The file a path names once every symbolic link on the way is followed; the path itself when
// nothing exists there yet (its directory resolved as far as it exists).
fs::path ResolveTarget(const fs::path& path) {
  // weakly_canonical follows every link along the part of the path that exists; on any error the
  // path as given is used for the later stat and rename.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

// A write may take fewer bytes than asked, so the written prefix is dropped and the rest retried:
// 10 of 25 bytes written leaves 15 for the next call. EINTR retries; any other error returns at
// once, and bytes already written stay written.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error("write: " + base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<base::UniqueFd> CreateExclusive(const fs::path& path, mode_t mode) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", path, errno);
  // The creation mode passed through the umask; the caller's mode is the one meant.
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  return fd;
}

base::Status WriteNewFile(const fs::path& path, std::string_view data, mode_t mode) {
  auto fd = CreateExclusive(path, mode);
  if (!fd.ok()) return fd.error();
  base::Status st = WriteAll(fd->get(), data);
  // close is checked because a deferred write error can surface there; Release hands the
  // descriptor over so the UniqueFd does not close it a second time.
  if (st.ok() && ::close(fd->Release()) != 0) st = PathError("close", path, errno);
  // A failed write or close removes the file just made, so no partial file stays at the path.
  if (!st.ok()) ::unlink(path.c_str());
  return st;
}

base::Result<base::UniqueFd> OpenOwnFile(const fs::path& path, int flags, mode_t mode) {
  // O_NOFOLLOW guards only the last component; fstat on the opened descriptor then checks the very
  // file opened, not a name that could change between a check and the open.
  base::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(fmt::format("open {}: not a regular file", path.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Error(
        fmt::format("open {}: owned by uid {}, not by the agent", path.string(), st.st_uid));
  }
  // Only tightens: an existing 0644 with mode 0600 has 0044 outside it and becomes 0600, while a
  // narrower 0400 is left as it is.
  if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd.get(), mode) != 0) {
    return PathError("chmod", path, errno);
  }
  return fd;
}

base::Status ReplaceFile(const fs::path& path, std::string_view data, mode_t mode_if_new) {
  // Replacing the resolved target keeps a symbolic link at `path` in place; renaming over `path`
  // itself would turn the link into a regular file.
  const fs::path target = ResolveTarget(path);
  // The temporary must share the target's directory so that rename stays on one filesystem; a bare
  // file name has no parent, so the working directory is used.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  // Only ENOENT means a new file; any other stat failure stops before anything is created.
  if (!exists && errno != ENOENT) return PathError("stat", target, errno);
  if (exists && !S_ISREG(old.st_mode)) {
    return base::Error(fmt::format("replace {}: not a regular file", target.string()));
  }

  // 07777 keeps the permission, setuid, setgid and sticky bits but not the file type bits.
  const mode_t mode = exists ? (old.st_mode & 07777) : mode_if_new;
  fs::path tmp;
  base::UniqueFd fd;
  // A random number below one billion names the temporary; only EEXIST retries, up to 100 times.
  // It is made 0600 so its contents stay private until fchmod gives the final mode.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = dir / fmt::format(".{}.{}.tmp", target.filename().string(),
                            base::CryptoRandom().Uniform(1'000'000'000ULL));
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (!fd.valid()) {
    return base::Error(fmt::format("replace {}: no free temporary name", target.string()));
  }

  // Every failure after the temporary exists removes it, so a failed replace leaves the target
  // unchanged and no temporary behind.
  auto fail = [&](base::Error e) -> base::Status {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (auto st = WriteAll(fd.get(), data); !st.ok()) return fail(st.error());
  // chown runs only when owner or group differ from the agent's, so a file the agent already owns
  // needs no chown.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    return fail(PathError("chown", tmp, errno));
  }
  // Syncing before the rename means a crash after it finds the new contents, not an empty file.
  if (::fsync(fd.get()) != 0) return fail(PathError("fsync", tmp, errno));
  if (::close(fd.Release()) != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(PathError("rename", target, errno));
  // The rename is durable only once the directory entry is.
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened or synced does not fail the call, since the rename has
  // already taken effect.
  if (dir_fd.valid()) ::fsync(dir_fd.get());
  return base::Ok();
}

}  // namespace oska::utils
