// Whether the dispatcher's long-running loops (the consumers and the queue loop) still move
// work, for the service manager's watchdog.
//
// A loop is wedged when it has ended, or when one pass of it has been busy for longer than a
// limit. Waiting for work counts as alive: a consumer blocked on an empty channel is healthy,
// one stuck inside a store write or a publish is not.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace oska::pool {

class LoopLiveness {
 public:
  // Adds a loop named `name` (for the report) and returns its slot. The loop counts as idle.
  std::size_t Add(std::string name);
  // The loop of `slot` starts a pass at `now` / finishes it / has ended for good.
  void Busy(std::size_t slot, base::WallTime now);
  void Idle(std::size_t slot);
  void Ended(std::size_t slot);

  // Empty when every loop is alive at `now` with passes limited to `limit` (and when no loop
  // was added yet); otherwise what is wrong with the first loop that is not, for the log.
  std::string Wedged(base::WallTime now, std::chrono::nanoseconds limit) const;

 private:
  struct Loop {
    std::string name;
    bool ended = false;
    bool busy = false;
    base::WallTime since{};
  };
  mutable base::Mutex mu_;
  std::vector<Loop> loops_ GUARDED_BY(mu_);
};

// Marks one pass of a loop busy for as long as it lives.
class BusyPass {
 public:
  BusyPass(LoopLiveness& liveness, std::size_t slot, base::WallTime now)
      : liveness_(liveness), slot_(slot) {
    liveness_.Busy(slot_, now);
  }
  ~BusyPass() { liveness_.Idle(slot_); }
  BusyPass(const BusyPass&) = delete;
  BusyPass& operator=(const BusyPass&) = delete;

 private:
  LoopLiveness& liveness_;
  std::size_t slot_;
};

}  // namespace oska::pool
