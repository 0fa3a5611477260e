// An input stream over a file opened close-on-exec.
//
// std::ifstream opens without O_CLOEXEC, so a command that another thread starts while the
// stream is open inherits the descriptor (the spawn paths close what they can, but a descriptor
// must not depend on that). InputFile reads like an ifstream opened in binary mode: a failed open
// leaves the stream failed with errno as open(2) set it.
#pragma once

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <memory>

namespace oska::base {

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return buf_ != nullptr; }
  // Closes the file before the stream goes; reads after it fail.
  void close();

 private:
  // Owns the descriptor and closes it when it goes.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

}  // namespace oska::base
