// The agent's private work directories and the temporary files handlers write into them
// (scripts from the server before they run, downloads, generated repository files).
//
// A private directory belongs to the agent (root) with mode 0711: other users may reach a file
// in it by its path, but can neither list it nor create, rename or remove anything in it, so
// nobody can swap a file between its creation and its use. Files are created exclusively (never
// through an existing name or a symbolic link) with a random decimal name and a given suffix.
//
// Thread-safety: no shared state; concurrent callers get distinct files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "utils/safe_file.h"

namespace oska::event::tools {

inline constexpr mode_t kPrivateDirMode = 0711;

// Creates `dir` (and its parents) when missing. An existing directory must be a real directory
// owned by the agent's user; its mode is set to 0711 when it is anything else.
base::Status EnsurePrivateDir(const std::filesystem::path& dir);

// A new, empty file "<random><suffix>" in `dir`, open for writing, readable and writable by the
// agent only.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;  // owned by the caller
};
base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir,
                                      std::string_view suffix = ".sh");

// Removes its file when it goes out of scope, whatever way the run ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

using utils::WriteAll;

}  // namespace oska::event::tools
