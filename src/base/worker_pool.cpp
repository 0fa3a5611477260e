/*
 * Runs tasks on worker threads, admitting a task only while running_ is below capacity_. Submit
 * reserves a slot, then hands the task to the most recently idle worker or starts a thread whose
 * Loop runs it. After each task a worker frees its slot and waits for new work until the idle
 * timeout; otherwise it moves its own record from workers_ to ended_. Reap joins those threads
 * outside the lock; Submit, WaitAllEnded and the destructor call it.
 */
#include "base/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/posix.h"

namespace oska::base {

namespace {

void PrintPanic(const std::string& what, const std::string& stack) {
  std::fprintf(stderr, "worker pool: task failed: %s\n%s", what.c_str(), stack.c_str());
}

}  // namespace

Result<std::unique_ptr<WorkerPool>> WorkerPool::Create(WorkerPoolOptions options) {
  // A zero capacity could never admit a task; a max_blocking of 0 already means no limit.
  if (options.capacity <= 0 || options.max_blocking < 0) {
    return Error(std::string(kPoolInvalidSizeText));
  }
  if (!options.panic_handler) options.panic_handler = PrintPanic;
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(options)));
}

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : options_(std::move(options)), capacity_(options_.capacity) {}

WorkerPool::~WorkerPool() {
  Release();
  {
    // Every worker ends once the pool is closed, so an empty workers_ means all have finished;
    // Reap then joins them.
    MutexLock lock(mu_);
    while (!workers_.empty()) ended_cv_.Wait(mu_);
  }
  Reap();
}

Status WorkerPool::Submit(std::function<void()> task) {
  if (!task) return Error("empty task");
  Reap();
  MutexLock lock(mu_);
  while (true) {
    if (closed_) return Error(std::string(kPoolClosedText));
    // closed_ is rechecked after every wake, so a Release while blocked returns the closed error.
    if (running_ < capacity_) break;
    // Example: with max_blocking 2 and two submitters already waiting, a third fails at once.
    if (options_.nonblocking || (options_.max_blocking > 0 && waiting_ >= options_.max_blocking)) {
      return Error(std::string(kPoolOverloadText));
    }
    ++waiting_;
    submit_cv_.Wait(mu_);
    --waiting_;
  }
  ++running_;
  // The most recently idle worker is reused, which leaves older idle workers free to reach their
  // timeout.
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    worker->cv.Signal();
    return Ok();
  }
  workers_.push_back(std::make_unique<Worker>());
  Worker* worker = workers_.back().get();
  worker->task = std::move(task);
  try {
    // The new thread blocks on mu_ until this function returns, so `thread` is set before the
    // worker can look at anything.
    worker->thread = std::thread([this, worker] {
      NameThisThread("worker");
      Loop(worker);
    });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    // Undo the reservation and wake one blocked submitter, since the slot is free again.
    --running_;
    submit_cv_.Signal();
    return Error(std::string("start worker: ") + e.what());
  }
  return Ok();
}

void WorkerPool::Loop(Worker* self) {
  std::function<void()> task;
  {
    MutexLock lock(mu_);
    task = std::move(self->task);
    // A moved-from std::function is unspecified; clearing it lets the idle wait tell a new
    // hand-off apart.
    self->task = nullptr;
  }
  while (true) {
    RunGuarded(task, options_.panic_handler);
    task = nullptr;  // the task's captures die here, outside the lock

    MutexLock lock(mu_);
    // Freeing the slot wakes one blocked submitter; ended_cv_ wakes the destructor and
    // WaitAllEnded.
    --running_;
    submit_cv_.Signal();
    ended_cv_.SignalAll();
    if (!closed_) {
      idle_.push_back(self);
      const auto deadline =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.idle_timeout);
      while (!self->task && !self->stop) {
        if (self->cv.WaitUntil(mu_, deadline) == std::cv_status::timeout) break;
      }
      if (self->task) {
        task = std::move(self->task);
        self->task = nullptr;
        continue;
      }
      // TrimIdleLocked or Release may already have taken this worker out of idle_, hence the
      // search.
      auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it != idle_.end()) idle_.erase(it);
    }
    // This worker ends: hand its thread to whoever reaps next. Nothing touches `self` after
    // the lock is released.
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [self](const std::unique_ptr<Worker>& w) { return w.get() == self; });
    ended_.push_back(std::move(*it));
    workers_.erase(it);
    ended_cv_.SignalAll();
    return;
  }
}

void WorkerPool::TrimIdleLocked() {
  // Example: capacity lowered to 2 with one task running and three idle workers stops the two idle
  // longest, leaving 1 + 1 = 2.
  while (!idle_.empty() && running_ + static_cast<int>(idle_.size()) > capacity_) {
    Worker* worker = idle_.front();  // the one idle longest
    idle_.erase(idle_.begin());
    worker->stop = true;
    worker->cv.Signal();
  }
}

void WorkerPool::Reap() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    MutexLock lock(mu_);
    // The joins run after mu_ is released, so submitters and other workers are not held up while a
    // thread exits.
    ended.swap(ended_);
  }
  for (auto& worker : ended) worker->thread.join();
}

int WorkerPool::Running() {
  MutexLock lock(mu_);
  return running_;
}

int WorkerPool::Free() {
  MutexLock lock(mu_);
  return std::max(0, capacity_ - running_);
}

int WorkerPool::Waiting() {
  MutexLock lock(mu_);
  return waiting_;
}

int WorkerPool::Cap() {
  MutexLock lock(mu_);
  return capacity_;
}

bool WorkerPool::IsClosed() {
  MutexLock lock(mu_);
  return closed_;
}

void WorkerPool::Tune(int capacity) {
  MutexLock lock(mu_);
  if (capacity < 1 || closed_ || capacity == capacity_) return;
  const bool grew = capacity > capacity_;
  capacity_ = capacity;
  if (grew) {
    submit_cv_.SignalAll();
  } else {
    // Shrinking only stops idle workers; running tasks go on, and new submits wait until running_
    // falls below the new capacity.
    TrimIdleLocked();
  }
}

void WorkerPool::Release() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  submit_cv_.SignalAll();
  // Idle workers are woken so they end; busy ones see closed_ after their task and end without
  // going idle.
  for (Worker* worker : idle_) {
    worker->stop = true;
    worker->cv.Signal();
  }
  idle_.clear();
}

bool WorkerPool::WaitAllEnded(std::chrono::nanoseconds timeout) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  bool ended = true;
  {
    MutexLock lock(mu_);
    while (running_ > 0 || !workers_.empty()) {
      if (ended_cv_.WaitUntil(mu_, until) == std::cv_status::timeout) {
        ended = running_ == 0 && workers_.empty();
        break;
      }
    }
  }
  // Reap runs even on timeout, so the threads that did end are joined.
  Reap();
  return ended;
}

}  // namespace oska::base
