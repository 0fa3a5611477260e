/*
 * Runs one background thread that drains a mutex-guarded queue of acknowledgement records, passing
 * each to the apply callback inside a guard that reports exceptions. Post appends and signals
 * under mu_. Stop sets stopping_, wakes the thread and joins it, and Run returns only once the
 * queue is empty.
 */
#include "msg/pool/ack_worker.h"

#include <utility>

#include "base/guard.h"

namespace oska::pool {

AckWorker::AckWorker(Apply apply,
                     std::function<void(const std::string&, const std::string&)> on_panic)
    : apply_(std::move(apply)), on_panic_(std::move(on_panic)), thread_([this] { Run(); }) {}

AckWorker::~AckWorker() { Stop(); }

void AckWorker::Post(types::MessageExtend record) {
  base::MutexLock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(record));
  cv_.Signal();
}

void AckWorker::Stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  base::MutexLock lock(join_mu_);
  // join_mu_ keeps two concurrent Stop calls from joining at once, and the thread-id check stops a
  // Stop reached from inside apply from joining its own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AckWorker::Run() {
  while (true) {
    types::MessageExtend record;
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) cv_.Wait(mu_);
      // Reached with items left only while stopping, so queued records are still applied before
      // exit.
      if (queue_.empty()) return;  // stopping, and everything queued was applied
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    base::RunGuarded([&] { apply_(record); }, on_panic_);
  }
}

}  // namespace oska::pool
