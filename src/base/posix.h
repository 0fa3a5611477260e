// Small helpers for code that talks to the kernel directly.
//
// UniqueFd is a movable owner of one file descriptor; ErrnoText is thread-safe.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace oska::base {

// The text of an errno value in the lower-case form log lines and errors use
// ("no such file or directory").
std::string ErrnoText(int err);

// Names the calling thread (at most 15 bytes are kept), so that `top -H`, the kernel's per-thread
// figures and a debugger tell the agent's threads apart.
void NameThisThread(std::string_view name);

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace oska::base
