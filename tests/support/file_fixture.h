// Files a test lays out before the code under test reads them: `content` written whole at
// `path`, with the directories it lacks and an explicit mode. A file that cannot be written
// fails the test at once, naming the path, rather than leaving the code under test to find it
// missing.
//
// Not thread-safe: for the test thread's set-up.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace oska::testing {

inline const std::filesystem::path& WriteFile(const std::filesystem::path& path,
                                              std::string_view content, mode_t mode = 0644) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    ADD_FAILURE() << "mkdir " << path.parent_path() << ": " << ec.message();
    return path;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    ADD_FAILURE() << "write " << path << " failed";
    return path;
  }
  if (::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
  }
  return path;
}

// `content` at the host path `host_path` below `root` ("/etc/os-release" below a private host
// root).
inline std::filesystem::path WriteHostFile(const std::filesystem::path& root,
                                           std::string_view host_path, std::string_view content,
                                           mode_t mode = 0644) {
  std::filesystem::path p = root / std::filesystem::path(host_path).relative_path();
  WriteFile(p, content, mode);
  return p;
}

}  // namespace oska::testing
