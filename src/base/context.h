// Context: cancellation and deadlines that nest, like the signal, run and start-up contexts of the
// agent. A child is done when it is cancelled, its deadline passes or its parent is done. Every
// blocking wait of the agent takes a Context so that shutdown reaches it.
//
// Thread-safety: all members may be called from any thread. Callbacks registered with OnDone run
// on the thread that cancels (or on the deadline thread), never under the context's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace oska::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The texts of the two ways a context ends.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";
Error CanceledError();
Error DeadlineExceededError();

class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = std::uint64_t;

  // A context that is never done.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        SteadyTime deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool Done() const;
  // Empty while running; "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  void Wait() const;
  // Waits at most `d`; true when the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;

  // Runs `fn` once when the context is done; at once (on this thread) if it already is.
  // Returns an id for RemoveOnDone; 0 when `fn` already ran.
  CallbackId OnDone(std::function<void()> fn);
  void RemoveOnDone(CallbackId id);

  // Ends this context (and its children) with `reason`; later calls do nothing.
  void Cancel(const Error& reason);

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, ContextPtr parent, std::optional<SteadyTime> deadline);

 private:
  static std::pair<ContextPtr, CancelFunc> MakeChild(const ContextPtr& parent,
                                                     std::optional<SteadyTime> deadline);

  const ContextPtr parent_;
  const std::optional<SteadyTime> deadline_;
  CallbackId parent_callback_ = 0;    // set once right after construction
  std::uint64_t deadline_entry_ = 0;  // entry in the deadline service, 0 when none

  mutable Mutex mu_;
  mutable CondVar done_cv_;
  std::optional<Error> err_ GUARDED_BY(mu_);
  CallbackId next_callback_id_ GUARDED_BY(mu_) = 1;
  std::map<CallbackId, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// Sleeps for `d` unless `ctx` ends first; true when the full time passed.
bool SleepFor(const ContextPtr& ctx, std::chrono::nanoseconds d);

}  // namespace oska::base
