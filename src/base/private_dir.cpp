/*
 * Creates the agent's private directories with mode 0700, or narrows one that already exists.
 * Narrowing happens only when the directory is owned by the effective user and lies under the
 * install root, which is tested by comparing normalized path components.
 */
#include "base/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/posix.h"

namespace oska::base {
namespace {

namespace fs = std::filesystem;

bool Inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // weakly_canonical resolves links and ".." in the parts that exist, so a link is judged by where
  // it points; any error counts as outside.
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto pi = p.begin();
  // Components are compared whole, so root /a/b contains /a/b/c but not /a/bc.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

Status MakePrivateDir(const fs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir.parent_path().string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    // mkdir passed the mode through the file-creation mask; 0700 is what is meant.
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) {
      return Error(fmt::format("chmod {}: {}", dir.string(), ErrnoText(errno)));
    }
    return Ok();
  }
  // EEXIST may mean a file or a directory; the stat below tells them apart.
  if (errno != EEXIST) return Error(fmt::format("mkdir {}: {}", dir.string(), ErrnoText(errno)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error(fmt::format("stat {}: {}", dir.string(), ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}: not a directory", dir.string()));
  // Left open by an older install: close it to everyone else.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && Inside(dir, InstallRoot()) &&
      ::chmod(dir.c_str(), st.st_mode & 07700) != 0) {
    // The chmod above keeps the owner and special bits and drops the rest, so 0755 becomes 0700
    // and 02775 becomes 02700.
    return Error(fmt::format("chmod {}: {}", dir.string(), ErrnoText(errno)));
  }
  return Ok();
}

}  // namespace oska::base
