// WorkerPool: runs submitted tasks on a bounded, resizable set of worker threads.
//
// - At most Cap() tasks run at once. Submit hands the task to an idle worker or starts a new
//   one; when Cap() tasks are already running it blocks until one ends (back-pressure), unless
//   `max_blocking` submitters are already blocked (or `nonblocking` is set): then it fails at
//   once with the overload error.
// - Tune changes the capacity at run time. Raising it releases blocked submitters; lowering it
//   never interrupts running tasks, it only holds new ones back until enough have ended.
// - Release refuses new work ("this pool has been closed"), wakes blocked submitters with that
//   error, and lets running tasks finish. The destructor releases and joins every worker.
// - A task that throws is caught on its worker; the panic handler gets the text and the stack,
//   and the worker goes on serving.
// - A worker that stays idle for `idle_timeout` ends; the pool joins it.
//
// Ownership: the creator owns the pool; tasks must not destroy it. Thread-safety: all members
// may be called from any thread, including from inside a task (except the destructor).
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/guard.h"
#include "base/mutex.h"

namespace oska::base {

inline constexpr std::string_view kPoolOverloadText =
    "too many goroutines blocked on submit or Nonblocking is set";
inline constexpr std::string_view kPoolClosedText = "this pool has been closed";
inline constexpr std::string_view kPoolInvalidSizeText = "invalid size for pool";

struct WorkerPoolOptions {
  // Number of tasks that may run at once; must be positive.
  int capacity = 1;
  // Submitters allowed to block while the pool is full; 0 means no limit.
  int max_blocking = 0;
  // Fail Submit at once instead of blocking when the pool is full.
  bool nonblocking = false;
  // An idle worker ends after this long without work.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(1);
  // Receives exceptions thrown by tasks; by default they are written to standard error.
  PanicHandler panic_handler;
};

class WorkerPool {
 public:
  static Result<std::unique_ptr<WorkerPool>> Create(WorkerPoolOptions options);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Releases the pool, waits for running tasks and joins all workers.
  ~WorkerPool();

  Status Submit(std::function<void()> task);

  // Tasks running now.
  int Running();
  // Cap() - Running(), never below 0 (it would be after Tune lowered the capacity).
  int Free();
  // Submitters blocked in Submit now.
  int Waiting();
  int Cap();
  bool IsClosed();

  // Sets the capacity; values below 1 and calls after Release are ignored.
  void Tune(int capacity);
  // Refuses new tasks; running ones finish. Does not wait. Later calls do nothing.
  void Release();
  // Waits at most `timeout` until no task runs and no worker thread is left; true on success.
  bool WaitAllEnded(std::chrono::nanoseconds timeout);

 private:
  struct Worker {
    std::thread thread;
    CondVar cv;
    std::function<void()> task;  // guarded by the pool's mu_
    bool stop = false;           // guarded by the pool's mu_
  };
  using WorkerList = std::list<std::unique_ptr<Worker>>;

  explicit WorkerPool(WorkerPoolOptions options);
  void Loop(Worker* self);
  // Ends idle workers beyond what the capacity can use. Requires mu_.
  void TrimIdleLocked() REQUIRES(mu_);
  // Joins workers that have ended; called without mu_.
  void Reap() EXCLUDES(mu_);

  const WorkerPoolOptions options_;
  Mutex mu_;
  CondVar submit_cv_;  // a slot opened, the capacity grew, or the pool closed
  CondVar ended_cv_;   // a task or a worker ended
  int capacity_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  WorkerList workers_ GUARDED_BY(mu_);                          // every live worker thread
  std::vector<Worker*> idle_ GUARDED_BY(mu_);                   // most recently idle last
  std::vector<std::unique_ptr<Worker>> ended_ GUARDED_BY(mu_);  // to be joined
};

}  // namespace oska::base
