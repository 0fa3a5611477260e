// Channel<T>: a bounded, closable queue between threads, and Select over several channels plus
// a Context.
//
// Semantics follow the usual channel model:
// - Capacity 0 is a hand-over: a send completes only when a receiver takes the value.
// - Capacity n > 0 buffers up to n values; a send blocks (or TrySend fails) while n are held.
// - Close() ends the channel: blocked and later senders fail with "send on closed channel"
//   (never a crash); receivers first drain what is buffered, then see "closed" at once.
// - Select waits for the first of several send or receive cases to become ready; when several
//   are ready at once it picks one uniformly at random, so no case can starve another.
//
// Waiting is event-driven: a blocked Select parks one entry per case on the channels it waits
// for; the thread that makes a case ready (a sender, a receiver, Close(), or the Context ending)
// completes the transfer and wakes the parked thread. Nothing polls.
//
// Ownership: a Channel is owned by whoever creates it (usually held in a shared_ptr or as a
// member that outlives every thread using it). It must outlive all Select calls on it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace oska::base {

inline constexpr std::string_view kChannelClosedText = "send on closed channel";
inline constexpr std::string_view kChannelFullText = "channel is full";

template <class T>
class Channel;

// What a receive produced.
template <class T>
class Received {
 public:
  enum class Kind {
    kValue,   // a value was taken
    kClosed,  // the channel is closed and drained
    kEmpty,   // TryReceive only: nothing there right now
    kDone,    // Receive only: the context ended first; error() is its error
  };

  static Received Value(T v) { return Received(Kind::kValue, std::move(v), std::nullopt); }
  static Received Closed() { return Received(Kind::kClosed, std::nullopt, std::nullopt); }
  static Received Empty() { return Received(Kind::kEmpty, std::nullopt, std::nullopt); }
  static Received Done(Error e) { return Received(Kind::kDone, std::nullopt, std::move(e)); }

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::kValue; }
  explicit operator bool() const { return ok(); }
  bool closed() const { return kind_ == Kind::kClosed; }
  bool empty() const { return kind_ == Kind::kEmpty; }
  bool done() const { return kind_ == Kind::kDone; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return *std::move(value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return *std::move(value_); }
  T* operator->() { return &*value_; }
  const Error& error() const { return *error_; }

 private:
  Received(Kind k, std::optional<T> v, std::optional<Error> e)
      : kind_(k), value_(std::move(v)), error_(std::move(e)) {}

  Kind kind_;
  std::optional<T> value_;
  std::optional<Error> error_;
};

namespace internal {

// One blocked Select. Exactly one party claims it (a channel completing one of its cases, or the
// Context ending); the claimer records which case fired and wakes the waiting thread.
class SelectWaiter {
 public:
  static constexpr int kContextDone = -1;

  bool TryClaim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void Fire(int index) {
    MutexLock lock(mu_);
    fired_ = index;
    cv_.SignalAll();
  }
  int Wait() {
    MutexLock lock(mu_);
    while (!fired_) cv_.Wait(mu_);
    return *fired_;
  }

 private:
  std::atomic<bool> claimed_{false};
  Mutex mu_;
  CondVar cv_;
  std::optional<int> fired_ GUARDED_BY(mu_);
};

// The type-erased face of one Select case. The channel-side calls (Poll, Park, Unpark) run with
// the case's channel lock held; Run runs after every lock is released.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual Mutex& ChannelMutex() = 0;
  // Tries to complete the case now; true when it did (the outcome is kept for Run).
  virtual bool Poll() = 0;
  virtual void Park(SelectWaiter* waiter, int index) = 0;
  virtual void Unpark() = 0;
  // Delivers the outcome to the case's callback.
  virtual void Run() = 0;
};

// Runs a select over `cases`. Returns the index of the case that ran; with `blocking` false,
// returns -1 when no case is ready; when `ctx` ends first, returns kContextDone.
int SelectImpl(const ContextPtr& ctx, SelectCase* const* cases, std::size_t n, bool blocking);

template <class T>
struct Parked {
  SelectWaiter* waiter = nullptr;
  int index = 0;
  T* send_value = nullptr;                // a parked sender's value
  std::optional<T>* recv_slot = nullptr;  // a parked receiver's destination
  bool closed = false;                    // set when Close() completed the case
};

}  // namespace internal

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() = default;

  // Blocks until the value is buffered or handed to a receiver. Fails with the context's error
  // when `ctx` ends first (a context that has already ended fails at once), and with
  // "send on closed channel" when the channel is or becomes closed.
  Status Send(const ContextPtr& ctx, T value);
  // Never blocks: Ok when taken, else "channel is full" (for capacity 0: no receiver waiting)
  // or "send on closed channel". A value that is not taken is dropped.
  Status TrySend(T value);

  // Blocks until a value arrives (kValue), the channel is closed and drained (kClosed), or
  // `ctx` ends (kDone; a context that has already ended wins at once).
  Received<T> Receive(const ContextPtr& ctx);
  // Never blocks: kValue, kClosed or kEmpty.
  Received<T> TryReceive();

  // Closes the channel; true for the call that closed it, false when it was already closed.
  bool Close();
  bool IsClosed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  // Number of buffered values (always 0 for a hand-over channel).
  std::size_t Size() const {
    MutexLock lock(mu_);
    return buffer_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  template <class U, class Fn>
  friend class RecvCaseT;
  template <class U, class Fn>
  friend class SendCaseT;

  using Parked = internal::Parked<T>;

  // Pops parked entries until one can be claimed; discards entries of selects that another
  // channel (or their context) already completed.
  static Parked* PopClaimed(std::deque<Parked*>& queue) {
    while (!queue.empty()) {
      Parked* p = queue.front();
      queue.pop_front();
      if (p->waiter->TryClaim()) return p;
    }
    return nullptr;
  }

  // Receive step with mu_ held. True when complete: `out` holds the value, or is empty when the
  // channel is closed and drained.
  bool PollReceive(std::optional<T>& out) REQUIRES(mu_) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      // A slot opened: the longest-waiting sender's value moves into the buffer.
      if (Parked* sender = PopClaimed(senders_)) {
        buffer_.push_back(std::move(*sender->send_value));
        sender->waiter->Fire(sender->index);
      }
      return true;
    }
    if (Parked* sender = PopClaimed(senders_)) {
      out.emplace(std::move(*sender->send_value));
      sender->waiter->Fire(sender->index);
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }

  // Send step with mu_ held. True when complete; `closed` tells that it failed on a closed
  // channel. `value` is moved from only on success.
  bool PollSend(T& value, bool& closed) REQUIRES(mu_) {
    closed = closed_;
    if (closed_) return true;
    if (Parked* receiver = PopClaimed(receivers_)) {
      receiver->recv_slot->emplace(std::move(value));
      receiver->waiter->Fire(receiver->index);
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  static void Remove(std::deque<Parked*>& queue, Parked* p) {
    auto it = std::find(queue.begin(), queue.end(), p);
    if (it != queue.end()) queue.erase(it);
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<T> buffer_ GUARDED_BY(mu_);
  std::deque<Parked*> receivers_ GUARDED_BY(mu_);
  std::deque<Parked*> senders_ GUARDED_BY(mu_);
};

// A receive case: `fn(std::optional<T>)` gets the value, or nullopt when the channel is closed
// and drained.
template <class T, class Fn>
class RecvCaseT final : public internal::SelectCase {
 public:
  RecvCaseT(Channel<T>& ch, Fn fn) : ch_(ch), fn_(std::move(fn)) {}
  Mutex& ChannelMutex() override { return ch_.mu_; }
  bool Poll() override NO_THREAD_SAFETY_ANALYSIS { return ch_.PollReceive(slot_); }
  void Park(internal::SelectWaiter* waiter, int index) override NO_THREAD_SAFETY_ANALYSIS {
    parked_.waiter = waiter;
    parked_.index = index;
    parked_.recv_slot = &slot_;
    ch_.receivers_.push_back(&parked_);
  }
  void Unpark() override NO_THREAD_SAFETY_ANALYSIS { ch_.Remove(ch_.receivers_, &parked_); }
  void Run() override { fn_(std::move(slot_)); }

 private:
  Channel<T>& ch_;
  Fn fn_;
  std::optional<T> slot_;
  internal::Parked<T> parked_;
};

// A send case: `fn(Status)` gets Ok, or "send on closed channel".
template <class T, class Fn>
class SendCaseT final : public internal::SelectCase {
 public:
  SendCaseT(Channel<T>& ch, T value, Fn fn)
      : ch_(ch), value_(std::move(value)), fn_(std::move(fn)) {}
  Mutex& ChannelMutex() override { return ch_.mu_; }
  bool Poll() override NO_THREAD_SAFETY_ANALYSIS { return ch_.PollSend(value_, closed_); }
  void Park(internal::SelectWaiter* waiter, int index) override NO_THREAD_SAFETY_ANALYSIS {
    parked_.waiter = waiter;
    parked_.index = index;
    parked_.send_value = &value_;
    ch_.senders_.push_back(&parked_);
  }
  void Unpark() override NO_THREAD_SAFETY_ANALYSIS { ch_.Remove(ch_.senders_, &parked_); }
  void Run() override {
    if (closed_ || parked_.closed) {
      fn_(Status(Error(std::string(kChannelClosedText))));
    } else {
      fn_(Ok());
    }
  }

 private:
  Channel<T>& ch_;
  T value_;
  Fn fn_;
  bool closed_ = false;
  internal::Parked<T> parked_;
};

template <class T, class Fn>
RecvCaseT<T, Fn> RecvCase(Channel<T>& ch, Fn fn) {
  return RecvCaseT<T, Fn>(ch, std::move(fn));
}

template <class T, class Fn>
SendCaseT<T, Fn> SendCase(Channel<T>& ch, T value, Fn fn) {
  return SendCaseT<T, Fn>(ch, std::move(value), std::move(fn));
}

template <class T>
auto SendCase(Channel<T>& ch, T value) {
  return SendCase(ch, std::move(value), [](const Status&) {});
}

// Waits until one case runs and returns its index (0-based, in argument order), or the context's
// error when `ctx` ends first. A context that has already ended wins over ready cases, so that
// nothing more is taken after cancellation. The chosen case's callback runs on this thread
// before Select returns, with no lock held.
template <class... Cases>
Result<std::size_t> Select(const ContextPtr& ctx, Cases&&... cases) {
  internal::SelectCase* list[] = {&cases...};
  int index = internal::SelectImpl(ctx, list, sizeof...(Cases), true);
  if (index == internal::SelectWaiter::kContextDone) return ctx->Err().value_or(CanceledError());
  return static_cast<std::size_t>(index);
}

// Select with a default case: runs a ready case (chosen at random among the ready ones) and
// returns its index, or returns nullopt at once when none is ready.
template <class... Cases>
std::optional<std::size_t> TrySelect(Cases&&... cases) {
  internal::SelectCase* list[] = {&cases...};
  int index = internal::SelectImpl(nullptr, list, sizeof...(Cases), false);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

template <class T>
Status Channel<T>::Send(const ContextPtr& ctx, T value) {
  Status status;
  auto result = Select(ctx, SendCase(*this, std::move(value), [&](Status s) { status = s; }));
  if (!result.ok()) return result.error();
  return status;
}

template <class T>
Status Channel<T>::TrySend(T value) {
  MutexLock lock(mu_);
  bool closed = false;
  if (!PollSend(value, closed)) return Error(std::string(kChannelFullText));
  if (closed) return Error(std::string(kChannelClosedText));
  return Ok();
}

template <class T>
Received<T> Channel<T>::Receive(const ContextPtr& ctx) {
  std::optional<T> got;
  auto result = Select(ctx, RecvCase(*this, [&](std::optional<T> v) { got = std::move(v); }));
  if (!result.ok()) return Received<T>::Done(result.error());
  if (!got) return Received<T>::Closed();
  return Received<T>::Value(std::move(*got));
}

template <class T>
Received<T> Channel<T>::TryReceive() {
  std::optional<T> got;
  {
    MutexLock lock(mu_);
    if (!PollReceive(got)) return Received<T>::Empty();
  }
  if (!got) return Received<T>::Closed();
  return Received<T>::Value(std::move(*got));
}

template <class T>
bool Channel<T>::Close() {
  MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  // Parked receivers only exist while the buffer is empty, so they all see "closed" now.
  while (Parked* receiver = PopClaimed(receivers_)) {
    receiver->recv_slot->reset();
    receiver->closed = true;
    receiver->waiter->Fire(receiver->index);
  }
  while (Parked* sender = PopClaimed(senders_)) {
    sender->closed = true;
    sender->waiter->Fire(sender->index);
  }
  return true;
}

}  // namespace oska::base
