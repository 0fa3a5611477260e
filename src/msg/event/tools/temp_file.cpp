/*
 * Forwards the free functions to SystemFiles, and a RemoveOnExit removes its file on destruction
 * unless its path is empty.
 */
#include "msg/event/tools/temp_file.h"

namespace oska::event::tools {

base::Status EnsurePrivateDir(const std::filesystem::path& dir) {
  return SystemFiles().MakePrivateDir(dir);
}

base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir, std::string_view suffix) {
  return SystemFiles().CreateTempFile(dir, suffix);
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)files_.Remove(path_);
}

}  // namespace oska::event::tools
