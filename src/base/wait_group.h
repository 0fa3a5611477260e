// WaitGroup: counts running tasks so that shutdown can wait for all of them.
// Thread-safe.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace oska::base {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits at most `d`; true when the count reached zero.
  bool WaitFor(std::chrono::nanoseconds d);
  int Count();

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// Counts one task of `wg` out when it goes, however the task ends.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup& wg) : wg_(wg) {}
  ~DoneOnExit() { wg_.Done(); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace oska::base
