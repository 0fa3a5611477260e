// The agent's private work directories and the temporary files handlers write into them
// (scripts from the server before they run, downloads, generated repository files), on the
// host's file system. Handlers reach the same operations through their HostFiles.
//
// Thread-safety: no shared state; concurrent callers get distinct files.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "msg/event/host_files.h"
#include "utils/safe_file.h"

namespace oska::event::tools {

using event::kPrivateDirMode;
using event::TempFile;

// SystemFiles().MakePrivateDir(dir).
base::Status EnsurePrivateDir(const std::filesystem::path& dir);
// SystemFiles().CreateTempFile(dir, suffix).
base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir,
                                      std::string_view suffix = ".sh");

// Removes its file through `files` when it goes out of scope, whatever way the run ends.
class RemoveOnExit {
 public:
  RemoveOnExit(HostFiles& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  HostFiles& files_;
  std::filesystem::path path_;
};

using utils::WriteAll;

}  // namespace oska::event::tools
