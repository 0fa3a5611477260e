/*
 * Implements nested contexts: a child links to its parent through an OnDone callback on the parent
 * and, with a deadline, through an entry in a process-wide deadline thread, and the destructor
 * removes both. A context ends only in Cancel, which sets the error once, wakes waiters and runs
 * the detached callbacks outside the lock, so a parent's end cascades to its children through
 * those callbacks. The deadline service holds weak pointers, so a pending deadline does not keep a
 * context alive.
 */
#include "base/context.h"

#include <thread>
#include <vector>

#include "base/posix.h"

namespace oska::base {

Error CanceledError() { return Error(std::string(kCanceledText)); }
Error DeadlineExceededError() { return Error(std::string(kDeadlineExceededText)); }

namespace {

// One thread for the whole process ends contexts whose deadline has passed, so that a deadline
// reaches OnDone callbacks (and the waits built on them) even when nobody polls the context.
class DeadlineService {
 public:
  static DeadlineService& Instance() {
    static DeadlineService service;
    return service;
  }

  std::uint64_t Add(SteadyTime when, std::weak_ptr<Context> ctx) {
    MutexLock lock(mu_);
    // The thread starts lazily with the first deadline added.
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        NameThisThread("deadlines");
        Loop();
      });
    }
    std::uint64_t id = next_id_++;
    // Pairing the time with a unique id keeps equal deadlines apart, so Remove erases exactly one
    // entry.
    entries_.emplace(Key{when, id}, std::move(ctx));
    // Wakes the loop so that a deadline earlier than the current first shortens its wait.
    cv_.SignalAll();
    return id;
  }

  void Remove(SteadyTime when, std::uint64_t id) {
    MutexLock lock(mu_);
    entries_.erase(Key{when, id});
  }

  ~DeadlineService() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  void Loop() {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while we wait, and the wait reads the time again.
      const SteadyTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        // After waking, the loop starts over and reads the first entry again, since entries may
        // have been added or removed meanwhile.
        cv_.WaitUntil(mu_, when);
        continue;
      }
      std::weak_ptr<Context> weak = first->second;
      entries_.erase(first);
      // Cancel runs OnDone callbacks, which may create or destroy contexts and so call Add or
      // Remove; holding mu_ across it would deadlock.
      mu_.Unlock();
      if (auto ctx = weak.lock()) ctx->Cancel(DeadlineExceededError());
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<Key, std::weak_ptr<Context>> entries_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace

Context::Context(PrivateTag, ContextPtr parent, std::optional<SteadyTime> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->RemoveOnDone(parent_callback_);
  if (deadline_entry_ != 0) DeadlineService::Instance().Remove(*deadline_, deadline_entry_);
}

ContextPtr Context::Background() {
  static const ContextPtr background =
      std::make_shared<Context>(PrivateTag{}, nullptr, std::nullopt);
  return background;
}

std::pair<ContextPtr, CancelFunc> Context::MakeChild(const ContextPtr& parent,
                                                     std::optional<SteadyTime> deadline) {
  // A null parent is treated as the background context.
  ContextPtr base = parent ? parent : Background();
  // A child never outlives its parent's deadline.
  if (base->deadline_ && (!deadline || *base->deadline_ < *deadline)) deadline = base->deadline_;
  auto child = std::make_shared<Context>(PrivateTag{}, base, deadline);
  std::weak_ptr<Context> weak = child;
  // The background context never ends, so no callback is registered on it.
  if (base != Background()) {
    child->parent_callback_ = base->OnDone([weak] {
      // The child ends with the parent's own error, so a parent's deadline stays a deadline error
      // in the child.
      if (auto c = weak.lock()) c->Cancel(c->parent_->Err().value_or(CanceledError()));
    });
  }
  if (deadline && !child->Done()) {
    // A deadline already past cancels at once instead of adding an entry.
    if (*deadline <= std::chrono::steady_clock::now()) {
      child->Cancel(DeadlineExceededError());
    } else {
      child->deadline_entry_ = DeadlineService::Instance().Add(*deadline, weak);
    }
  }
  // Holds a weak pointer, so calling it after the context is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(CanceledError());
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return MakeChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                        SteadyTime deadline) {
  return MakeChild(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds timeout) {
  return MakeChild(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::Done() const {
  MutexLock lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  MutexLock lock(mu_);
  return err_;
}

void Context::Wait() const {
  MutexLock lock(mu_);
  while (!err_) done_cv_.Wait(mu_);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  MutexLock lock(mu_);
  while (!err_) {
    // Returns false only when `t` passed first.
    if (done_cv_.WaitUntil(mu_, t) == std::cv_status::timeout) break;
  }
  return err_.has_value();
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    // Under the lock so registering and Cancel's swap are ordered: each callback is either stored
    // and later run by Cancel, or run here.
    if (!err_) {
      CallbackId id = next_callback_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  // 0 is the id OnDone returns when the callback already ran.
  if (id == 0) return;
  MutexLock lock(mu_);
  callbacks_.erase(id);
}

void Context::Cancel(const Error& reason) {
  if (!parent_) return;  // the background context never ends
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    MutexLock lock(mu_);
    // The first reason wins; later calls neither change it nor run callbacks.
    if (err_) return;
    err_ = reason;
    // Swapping empties callbacks_, so each callback runs once and a later RemoveOnDone finds
    // nothing.
    callbacks.swap(callbacks_);
    done_cv_.SignalAll();
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool SleepFor(const ContextPtr& ctx, std::chrono::nanoseconds d) {
  if (!ctx) {
    // Without a context the sleep cannot be interrupted.
    std::this_thread::sleep_for(d);
    return true;
  }
  // WaitFor returns true when the context ended, which means the sleep was cut short.
  return !ctx->WaitFor(d);
}

}  // namespace oska::base
