#include "msg/event/tools/temp_file.h"

#include <unistd.h>

namespace oska::event::tools {

base::Status EnsurePrivateDir(const std::filesystem::path& dir) {
  return SystemFiles().MakePrivateDir(dir);
}

base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir, std::string_view suffix) {
  return SystemFiles().CreateTempFile(dir, suffix);
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace oska::event::tools
