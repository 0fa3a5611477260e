// Files the agent writes as root, written so that nobody else can steer the write.
//
// - New files are created exclusively (O_CREAT|O_EXCL) and never through a symbolic link, with
//   an explicit mode (0600 unless a reader needs more), so that a link or file planted at a
//   guessable name (in /tmp, say) makes root write nowhere it did not mean to.
// - Replacements of existing files go through a temporary file in the target's directory that
//   gets the target's mode and owner, is synced, and is renamed over the target: a reader, or a
//   crash, sees the old file or the new one, never a torn one. A symbolic link at the path is
//   resolved first and its target replaced; the link itself stays.
//
// Thread-safety: no shared state; callers writing the same path at once get one of the writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/posix.h"

namespace oska::utils {

// Writes all of `data` to `fd`, retrying short writes and interruptions.
base::Status WriteAll(int fd, std::string_view data);

// Opens a new file for writing: fails when anything (a file, a link) exists at `path`.
base::Result<base::UniqueFd> CreateExclusive(const std::filesystem::path& path, mode_t mode = 0600);

// A new file holding `data`, as CreateExclusive makes it; removed again when the write fails.
base::Status WriteNewFile(const std::filesystem::path& path, std::string_view data,
                          mode_t mode = 0600);

// Opens `path` with `flags` (O_WRONLY|O_APPEND, say) without following a symbolic link in its
// last component; O_CREAT makes it with `mode` when missing. An existing file must be a regular
// file owned by the agent's user; its mode is tightened to `mode` when it is wider.
base::Result<base::UniqueFd> OpenOwnFile(const std::filesystem::path& path, int flags,
                                         mode_t mode = 0600);

// Replaces the contents of `path` with `data` atomically (see above). A missing file is made
// with `mode_if_new`; an existing one keeps its mode and owner.
base::Status ReplaceFile(const std::filesystem::path& path, std::string_view data,
                         mode_t mode_if_new = 0600);

}  // namespace oska::utils
