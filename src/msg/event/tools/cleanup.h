// Cleanup: runs a function when it goes out of scope, whatever way the scope ends. For what a
// handler must undo on every path (a repository file, a temporary file, a mounted image).
//
//   tools::Cleanup remove_repo([&] { DelFile(repo_path); });
//
// Not copyable; Dismiss() keeps the function from running.
#pragma once

#include <functional>
#include <utility>

namespace oska::event::tools {

class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (fn_) fn_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace oska::event::tools
