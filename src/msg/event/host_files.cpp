#include "msg/event/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st_parent = MakeDirectories(dir.parent_path(), mode); !st_parent.ok()) {
      return st_parent;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return base::Ok();
}

base::Status SystemHostFiles::MakePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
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

HostFiles& SystemFiles() {
  static SystemHostFiles files(base::CryptoRandom());
  return files;
}

}  // namespace oska::event
