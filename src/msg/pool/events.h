// EventStream: the dispatcher's account of each message as it moves through its stages, typed,
// for whoever needs to know that a step has happened rather than guess it from log text; and
// hold points, where the thread that reaches a named stage of a named message waits until it is
// let go. With both, a test can set up an exact interleaving of the dispatcher's threads (a
// server resend while the first copy is between two steps, an acknowledgement in the middle of
// a delivery) instead of hoping to hit it.
//
// Nobody listens in a real run: Emit is then one atomic load, with no lock and no allocation.
// Listen() turns the recording on; events before it are not kept.
//
// Thread-safety: every operation may be called from any thread. One lock guards the record and
// the hold points; an emitter held at a point waits on it without holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace oska::pool {

enum class Stage : std::uint8_t {
  kReceived,           // a task publication decoded by the inbound callback
  kDropped,            // a copy refused at intake (duplicate, replay, busy, repeat limit)
  kReserved,           // the task marked in flight in the running cache
  kStored,             // the task record persisted before its run
  kAcknowledged,       // the task acknowledged to the server
  kQueued,             // the task in the priority queue
  kStarted,            // a run begun (and counted)
  kFinished,           // a run ended, with a stored result or without one
  kPublished,          // one delivery of the stored result ended
  kShardAcknowledged,  // a shard acknowledgement from the server applied
  kRemoved,            // the task's record left the store
};

std::string_view StageName(Stage stage);

struct StageEvent {
  Stage stage;
  std::string msg_id;
};

class EventStream {
 public:
  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Called by the dispatcher at each stage.
  void Emit(Stage stage, std::string_view msg_id) {
    if (!active_.load(std::memory_order_acquire)) return;
    EmitListened(stage, msg_id);
  }

  // The observer's side.
  void Listen();
  // Waits until `msg_id` has reached `stage` at least `count` times since Listen().
  bool WaitFor(Stage stage, std::string_view msg_id, std::size_t count,
               std::chrono::milliseconds timeout);
  std::size_t Count(Stage stage, std::string_view msg_id);
  std::vector<StageEvent> Events();
  // The next thread to reach `stage` for `msg_id` waits there until Release; one thread per
  // call. Listens too.
  void Hold(Stage stage, std::string msg_id);
  // Waits until a thread is held at the point.
  bool WaitHeld(Stage stage, std::string_view msg_id, std::chrono::milliseconds timeout);
  void Release(Stage stage, std::string_view msg_id);
  // Lets every held thread go and arms no more holds (an observer's end).
  void ReleaseAll();

 private:
  struct HoldPoint {
    Stage stage;
    std::string msg_id;
    bool held = false;
    bool released = false;
  };

  void EmitListened(Stage stage, std::string_view msg_id);
  std::size_t CountLocked(Stage stage, std::string_view msg_id) REQUIRES(mu_);
  bool HeldLocked(Stage stage, std::string_view msg_id) REQUIRES(mu_);

  std::atomic<bool> active_{false};
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<StageEvent> events_ GUARDED_BY(mu_);
  std::vector<HoldPoint> holds_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace oska::pool
