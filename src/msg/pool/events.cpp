/*
 * Records each stage a message reaches once someone listens, and lets an observer wait for those
 * events or stop the emitting thread at a hold point. Emit checks the active flag, and
 * EmitListened appends the event under mu_ and wakes every waiter. If an armed point matches, the
 * emitter blocks there until Release or ReleaseAll. Hold arms a point and turns listening on;
 * WaitHeld waits until an emitter sits at that point.
 */
#include "msg/pool/events.h"

#include <algorithm>
#include <utility>

namespace oska::pool {

// A Stage value outside the listed enumerators falls through to "unknown".
std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::kReceived:
      return "received";
    case Stage::kDropped:
      return "dropped";
    case Stage::kReserved:
      return "reserved";
    case Stage::kStored:
      return "stored";
    case Stage::kAcknowledged:
      return "acknowledged";
    case Stage::kQueued:
      return "queued";
    case Stage::kStarted:
      return "started";
    case Stage::kFinished:
      return "finished";
    case Stage::kPublished:
      return "published";
    case Stage::kShardAcknowledged:
      return "shard acknowledged";
    case Stage::kRemoved:
      return "removed";
  }
  return "unknown";
}

void EventStream::Listen() { active_.store(true, std::memory_order_release); }

// Signals twice: once so WaitFor sees the new event, once so WaitHeld sees the point held. Only
// the first matching point not yet held is taken, so two Hold calls for the same stage and id stop
// two successive emitters.
void EventStream::EmitListened(Stage stage, std::string_view msg_id) {
  base::MutexLock lock(mu_);
  events_.push_back({stage, std::string(msg_id)});
  cv_.SignalAll();
  auto point = std::find_if(holds_.begin(), holds_.end(), [&](const HoldPoint& h) {
    return !h.held && h.stage == stage && h.msg_id == msg_id;
  });
  if (point == holds_.end()) return;
  point->held = true;
  cv_.SignalAll();
  // The vector may grow while this thread waits; the point is found again by what it holds.
  const std::size_t index = static_cast<std::size_t>(point - holds_.begin());
  while (!holds_[index].released && !closed_) cv_.Wait(mu_);
}

std::size_t EventStream::CountLocked(Stage stage, std::string_view msg_id) {
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
    return e.stage == stage && e.msg_id == msg_id;
  }));
}

// The deadline is fixed once, so wake-ups never extend it; after a timeout the events are counted
// again, so one that arrived just at the deadline still counts.
bool EventStream::WaitFor(Stage stage, std::string_view msg_id, std::size_t count,
                          std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (CountLocked(stage, msg_id) < count) {
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) {
      return CountLocked(stage, msg_id) >= count;
    }
  }
  return true;
}

std::size_t EventStream::Count(Stage stage, std::string_view msg_id) {
  base::MutexLock lock(mu_);
  return CountLocked(stage, msg_id);
}

std::vector<StageEvent> EventStream::Events() {
  base::MutexLock lock(mu_);
  return events_;
}

// Once ReleaseAll has run, nothing is armed and listening is not switched on.
void EventStream::Hold(Stage stage, std::string msg_id) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    holds_.push_back({stage, std::move(msg_id)});
  }
  Listen();
}

bool EventStream::WaitHeld(Stage stage, std::string_view msg_id,
                           std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!HeldLocked(stage, msg_id)) {
    if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) return HeldLocked(stage, msg_id);
  }
  return true;
}

bool EventStream::HeldLocked(Stage stage, std::string_view msg_id) {
  return std::any_of(holds_.begin(), holds_.end(), [&](const HoldPoint& h) {
    return h.held && !h.released && h.stage == stage && h.msg_id == msg_id;
  });
}

// Only a point whose emitter is already waiting is let go; calling this before an emitter arrives
// does nothing, and that emitter will still wait.
void EventStream::Release(Stage stage, std::string_view msg_id) {
  base::MutexLock lock(mu_);
  for (auto& h : holds_) {
    if (h.held && !h.released && h.stage == stage && h.msg_id == msg_id) {
      h.released = true;
      break;
    }
  }
  cv_.SignalAll();
}

// Points not yet reached are also marked released, so a later emitter takes one and returns at
// once.
void EventStream::ReleaseAll() {
  base::MutexLock lock(mu_);
  closed_ = true;
  for (auto& h : holds_) h.released = true;
  cv_.SignalAll();
}

}  // namespace oska::pool
