/*
 * Counts outstanding tasks under one mutex. Any Add that leaves the count at or below zero wakes
 * every waiter, which then rechecks it.
 */
#include "base/wait_group.h"

#include <cassert>

namespace oska::base {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ <= 0) cv_.SignalAll();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ > 0) cv_.Wait(mu_);
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  MutexLock lock(mu_);
  while (count_ > 0) {
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) break;
  }
  // The count is read again after a timeout, so reaching zero at the deadline still succeeds.
  return count_ <= 0;
}

int WaitGroup::Count() {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace oska::base
