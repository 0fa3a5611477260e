/*
 * Carries out the HostFiles operations on the real file system with POSIX calls, turning each
 * failure into an error reading "<op> <path>: <reason>". New files are opened with
 * O_CREAT|O_EXCL|O_NOFOLLOW, so anything already at the name makes the open fail, and temporary
 * names drawn from the random source are retried on EEXIST. Exclusive creation, new-file writes
 * and replacements go to the utils functions; SystemFiles hands out one process-wide instance.
 */
#include "msg/event/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "utils/safe_file.h"

namespace oska::event {
namespace {

base::Error PathError(std::string_view op, const std::filesystem::path& p, int err) {
  return base::Error(fmt::format("{} {}: {}", op, p.string(), base::ErrnoText(err)));
}

}  // namespace

base::Status SystemHostFiles::MakeDirectories(const std::filesystem::path& dir, mode_t mode) {
  // An empty path succeeds with nothing made.
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // stat follows links, so a link to a directory counts as an existing directory.
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  // Parents are made first, recursing until a path with no parent or that is its own parent, as
  // "/" is; e.g. a/b/c makes a, then a/b, then a/b/c.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st_parent = MakeDirectories(dir.parent_path(), mode); !st_parent.ok()) {
      return st_parent;
    }
  }
  // EEXIST is accepted because the directory may appear between the stat and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return base::Ok();
}

base::Status SystemHostFiles::MakePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Parents get create_directories' default mode; only `dir` itself gets kPrivateDirMode.
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return base::Error(fmt::format("mkdir {}: {}", dir.parent_path().string(), ec.message()));
    }
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return PathError("mkdir", dir, errno);
  }
  struct stat st {};
  // lstat, not stat: a symbolic link at `dir` is not a directory and is refused rather than
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    return base::Error(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Error(
        fmt::format("mkdir {}: owned by uid {}, not by the agent", dir.string(), st.st_uid));
  }
  // mkdir is subject to the file-creation mask, and an older install may have left the
  // directory world-writable.
  if ((st.st_mode & 07777) != kPrivateDirMode && ::chmod(dir.c_str(), kPrivateDirMode) != 0) {
    return PathError("chmod", dir, errno);
  }
  return base::Ok();
}

base::Result<TempFile> SystemHostFiles::CreateTempFile(const std::filesystem::path& dir,
                                                       std::string_view suffix) {
  // Up to 10000 names are tried; only EEXIST moves on to the next name, any other open error ends
  // at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::filesystem::path path =
        dir / fmt::format("{}{}", random_.Uniform(4'000'000'000ULL), suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return PathError("open", path, errno);
    }
    return TempFile{path, fd};
  }
  return base::Error(
      fmt::format("open {}: no free file name", (dir / fmt::format("*{}", suffix)).string()));
}

base::Result<base::UniqueFd> SystemHostFiles::CreateExclusive(const std::filesystem::path& path,
                                                              mode_t mode) {
  return utils::CreateExclusive(path, mode);
}

base::Status SystemHostFiles::WriteNewFile(const std::filesystem::path& path, std::string_view data,
                                           mode_t mode) {
  return utils::WriteNewFile(path, data, mode);
}

base::Status SystemHostFiles::ReplaceFile(const std::filesystem::path& path, std::string_view data,
                                          mode_t mode_if_new) {
  return utils::ReplaceFile(path, data, mode_if_new);
}

base::Status SystemHostFiles::CopyFile(const std::filesystem::path& source,
                                       const std::filesystem::path& target) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return PathError("open", source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return PathError("stat", source, errno);

  const std::filesystem::path dir = target.parent_path();
  std::filesystem::path tmp;
  base::UniqueFd out;
  // The temporary sits in the target's directory so that the final rename stays on one file
  // system; up to 100 names are tried.
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    tmp = dir /
          fmt::format(".{}.{}.tmp", target.filename().string(), random_.Uniform(1'000'000'000ULL));
    out.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (!out.valid()) {
    return base::Error(fmt::format("copy {}: no free temporary name", target.string()));
  }

  // Every failure after the temporary exists unlinks it; `out` closes the descriptor when it
  // leaves scope.
  auto fail = [&](base::Error e) -> base::Status {
    ::unlink(tmp.c_str());
    return e;
  };
  // Past the umask: the copy gets exactly the source's permissions.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(PathError("chmod", tmp, errno));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PathError("read", source, errno));
    if (n == 0) break;
    if (auto w = utils::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)));
        !w.ok()) {
      return fail(w.error());
    }
  }
  // The chown is skipped when the source already has the agent's effective user and group.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    return fail(PathError("chown", tmp, errno));
  }
  // Data is synced before the rename, so once the target names the copy its contents are on disk.
  if (::fsync(out.get()) != 0) return fail(PathError("fsync", tmp, errno));
  // Released before closing so that UniqueFd does not close it again, and a close error is
  // reported.
  if (::close(out.Release()) != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(PathError("rename", target, errno));
  return base::Ok();
}

base::Result<bool> SystemHostFiles::Remove(const std::filesystem::path& path) {
  // ::remove unlinks a file or link or removes an empty directory; ENOENT reports that nothing was
  // there as false.
  if (::remove(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return PathError("remove", path, errno);
}

base::Status SystemHostFiles::RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Error(fmt::format("remove {}: {}", path.string(), ec.message()));
  return base::Ok();
}

base::Status SystemHostFiles::Rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", to, errno);
  return base::Ok();
}

HostFiles& SystemFiles() {
  // A function-local static, built once on first call and shared by every HandlerDeps left with
  // its default files.
  static SystemHostFiles files(base::CryptoRandom());
  return files;
}

}  // namespace oska::event
