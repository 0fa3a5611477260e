/*
 * Add appends a loop and returns its index, and loops are never removed, so slots stay valid.
 * Busy, Idle and Ended update by slot under one mutex, and Wedged scans loops in the order they
 * were added.
 */
#include "msg/pool/liveness.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <utility>

namespace oska::pool {

std::size_t LoopLiveness::Add(std::string name) {
  base::MutexLock lock(mu_);
  loops_.push_back(Loop{.name = std::move(name)});
  return loops_.size() - 1;
}

void LoopLiveness::Busy(std::size_t slot, base::WallTime now) {
  base::MutexLock lock(mu_);
  // A slot that Add never returned is ignored, not an error.
  if (slot >= loops_.size()) return;
  loops_[slot].busy = true;
  loops_[slot].since = now;
}

void LoopLiveness::Idle(std::size_t slot) {
  base::MutexLock lock(mu_);
  if (slot < loops_.size()) loops_[slot].busy = false;
}

void LoopLiveness::Ended(std::size_t slot) {
  base::MutexLock lock(mu_);
  if (slot < loops_.size()) loops_[slot].ended = true;
}

std::string LoopLiveness::Wedged(base::WallTime now, std::chrono::nanoseconds limit) const {
  base::MutexLock lock(mu_);
  for (const Loop& loop : loops_) {
    // Ended is checked first. With a 60 s limit, a loop busy since 100 s ago is reported as "busy
    // for 100s".
    if (loop.ended) return fmt::format("{} has ended", loop.name);
    // A clock set backwards makes the pass look younger, never older.
    if (loop.busy && now - loop.since > limit) {
      return fmt::format("{} has been busy for {}", loop.name,
                         std::chrono::duration_cast<std::chrono::seconds>(now - loop.since));
    }
  }
  return {};
}

}  // namespace oska::pool
