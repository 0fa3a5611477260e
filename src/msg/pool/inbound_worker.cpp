/*
 * Post appends each publication with its byte cost under mu_, and Run, on the thread the
 * constructor starts, takes items one at a time in arrival order. Run applies each item outside
 * the lock and subtracts its bytes only afterwards. Stop sets stopping_ and wakes Run, which first
 * drains the queue and then returns. Stop then joins the thread.
 */
#include "msg/pool/inbound_worker.h"

#include <utility>

#include "base/guard.h"

namespace oska::pool {

InboundWorker::InboundWorker(Apply apply, OnPanic on_panic, log::Logger logger,
                             std::size_t max_bytes)
    : apply_(std::move(apply)),
      on_panic_(std::move(on_panic)),
      logger_(std::move(logger)),
      max_bytes_(max_bytes),
      thread_([this] { Run(); }) {}

InboundWorker::~InboundWorker() { Stop(); }

bool InboundWorker::Post(mqtt::Publication publication) {
  const std::size_t bytes = mqtt::PublicationBytes(publication);
  base::MutexLock lock(mu_);
  if (stopping_) return false;
  // Only a non-empty queue refuses. With a 16 MiB bound, an empty queue and 10 MiB still counted
  // for the item being applied, a 20 MiB publication is accepted.
  if (!queue_.empty() && queued_bytes_ + bytes > max_bytes_) {
    ++dropped_;
    // The post-increment makes only the first drop of a run log, when the count goes from 0 to 1.
    if (dropping_run_++ == 0) {
      logger_.Warnf(
          "inbound queue full ({} bytes waiting, at most {}): dropping publications until it "
          "drains; the server sends unacknowledged tasks and shards again",
          queued_bytes_, max_bytes_);
    }
    return false;
  }
  if (dropping_run_ > 0) {
    logger_.Warnf("inbound queue takes publications again; {} dropped", dropping_run_);
    dropping_run_ = 0;
  }
  queued_bytes_ += bytes;
  queue_.push_back({std::move(publication), bytes});
  cv_.Signal();
  return true;
}

void InboundWorker::Stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  // join_mu_ keeps concurrent Stop calls from joining the same thread at once.
  base::MutexLock lock(join_mu_);
  // The join is skipped when Stop runs on the worker thread itself, for example from apply_, since
  // a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t InboundWorker::QueuedBytes() {
  base::MutexLock lock(mu_);
  return queued_bytes_;
}

std::uint64_t InboundWorker::Dropped() {
  base::MutexLock lock(mu_);
  return dropped_;
}

void InboundWorker::Run() {
  while (true) {
    Item item;
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) cv_.Wait(mu_);
      if (queue_.empty()) return;  // stopping, and everything queued was applied
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is not held here, so Post keeps queueing while a slow apply runs.
    base::RunGuarded([&] { apply_(item.publication); }, on_panic_);
    // The bytes count until the publication is applied: the one in hand is held in memory too.
    base::MutexLock lock(mu_);
    queued_bytes_ -= item.bytes;
  }
}

}  // namespace oska::pool
