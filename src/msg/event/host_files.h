// How a handler changes the file system: every creation, copy and removal goes through one
// HostFiles, so that tests can point the work at a private root, see each change or make a step
// fail, as LevelDB's Env does for the store.
//
// The system implementation keeps the rules the agent writes files by: new files are created
// exclusively and never through a symbolic link, with an explicit mode; replacements and copies go
// through a temporary file and a rename. It has no state of its own and is safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/posix.h"
#include "base/random.h"

namespace oska::event {

// A private work directory of the agent: root's, mode 0711, so that other users may reach a file
// in it by its path but can neither list it nor swap a file in it.
inline constexpr mode_t kPrivateDirMode = 0711;

// A new, empty file open for writing; the caller owns the descriptor.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};

class HostFiles {
 public:
  virtual ~HostFiles() = default;

  // `dir` and whatever parents it lacks; the directories made get `mode` (less the file-creation
  // mask). An existing directory is left as it is.
  virtual base::Status MakeDirectories(const std::filesystem::path& dir, mode_t mode) = 0;
  // `dir` (and its parents) as a private work directory. An existing directory must be a real
  // directory owned by the agent's user; its mode is set to 0711 when it is anything else.
  virtual base::Status MakePrivateDir(const std::filesystem::path& dir) = 0;
  // A new file "<random><suffix>" in `dir`, readable and writable by the agent only.
  virtual base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir,
                                                std::string_view suffix) = 0;
  // A new file at `path`: fails when anything (a file, a link) is there.
  virtual base::Result<base::UniqueFd> CreateExclusive(const std::filesystem::path& path,
                                                       mode_t mode) = 0;
  // A new file holding `data`; removed again when the write fails.
  virtual base::Status WriteNewFile(const std::filesystem::path& path, std::string_view data,
                                    mode_t mode) = 0;
  // The contents of `path` replaced atomically; a missing file is made with `mode_if_new`.
  virtual base::Status ReplaceFile(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode_if_new) = 0;
  // A copy of the file `source` at `target`, with the source's mode and owner. It is made under a
  // temporary name beside `target` and renamed into place: a link planted at `target` is
  // replaced, never followed, and the copy is never readable by more than the source.
  virtual base::Status CopyFile(const std::filesystem::path& source,
                                const std::filesystem::path& target) = 0;
  // `path` removed: a file, a symbolic link (never what it points to) or an empty directory.
  // True when it was removed, false when nothing was there.
  virtual base::Result<bool> Remove(const std::filesystem::path& path) = 0;
  // `path` removed with everything below it when it is a directory; links are removed, never
  // followed. Nothing there is success. The error reads "remove <path>: <reason>".
  virtual base::Status RemoveAll(const std::filesystem::path& path) = 0;
  // `from` renamed to `to` on one file system: whatever is at `to`, a link included, is
  // replaced, never followed. The error reads "rename <to>: <reason>".
  virtual base::Status Rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
};

// The host's file system, temporary names drawn from `random`.
class SystemHostFiles final : public HostFiles {
 public:
  explicit SystemHostFiles(base::Random& random) : random_(random) {}

  base::Status MakeDirectories(const std::filesystem::path& dir, mode_t mode) override;
  base::Status MakePrivateDir(const std::filesystem::path& dir) override;
  base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir,
                                        std::string_view suffix) override;
  base::Result<base::UniqueFd> CreateExclusive(const std::filesystem::path& path,
                                               mode_t mode) override;
  base::Status WriteNewFile(const std::filesystem::path& path, std::string_view data,
                            mode_t mode) override;
  base::Status ReplaceFile(const std::filesystem::path& path, std::string_view data,
                           mode_t mode_if_new) override;
  base::Status CopyFile(const std::filesystem::path& source,
                        const std::filesystem::path& target) override;
  base::Result<bool> Remove(const std::filesystem::path& path) override;
  base::Status RemoveAll(const std::filesystem::path& path) override;
  base::Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;

 private:
  base::Random& random_;
};

// The process-wide system files, names from the cryptographic source.
HostFiles& SystemFiles();

}  // namespace oska::event
