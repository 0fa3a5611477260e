// A pseudo-terminal of the test's own (posix_openpt): code under test writes to its terminal
// side, found at path(), and the test reads what arrives on the other side.
//
// Not thread-safe: one test thread owns it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace oska::testing {

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    path_ = ::ptsname(master_);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) std::abort();
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  std::string number() const { return std::filesystem::path(path_).filename().string(); }
  // Output stopped as by Ctrl-S: a blocking write to the terminal would wait for good.
  void StopOutput() const { ::tcflow(slave_, TCOOFF); }
  void ResumeOutput() const { ::tcflow(slave_, TCOON); }

  // Everything that arrives within `limit` after the first bytes, or nothing.
  std::string ReadSome(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // After the first bytes, only what is already on its way.
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace oska::testing
