#include "base/input_file.h"

#include <fcntl.h>

#include <cerrno>

namespace oska::base {

InputFile::InputFile(const std::filesystem::path& path) : std::istream(nullptr) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Callers report the cause from errno, as they would after a failed ifstream.
    const int err = errno;
    setstate(std::ios::failbit);
    errno = err;
    return;
  }
  buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
  rdbuf(buf_.get());
}

void InputFile::close() {
  rdbuf(nullptr);
  buf_.reset();
  setstate(std::ios::failbit);
}

}  // namespace oska::base
