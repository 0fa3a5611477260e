#include "base/channel.h"

#include <random>
#include <vector>

namespace oska::base::internal {

namespace {

// A cheap per-thread generator for the order in which ready cases are tried; fairness needs
// uniformity, not unpredictability.
std::uint64_t NextRandom() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ 0x9e3779b97f4a7c15ULL;
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Locks the distinct channel mutexes of a select in address order, so that two selects over the
// same channels can never deadlock.
class MultiLock {
 public:
  MultiLock(SelectCase* const* cases, std::size_t n) NO_THREAD_SAFETY_ANALYSIS {
    mutexes_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) mutexes_.push_back(&cases[i]->ChannelMutex());
    std::sort(mutexes_.begin(), mutexes_.end());
    mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
    Lock();
  }
  ~MultiLock() { Unlock(); }
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    for (Mutex* mu : mutexes_) mu->Lock();
    locked_ = true;
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (!locked_) return;
    for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) (*it)->Unlock();
    locked_ = false;
  }

 private:
  std::vector<Mutex*> mutexes_;
  bool locked_ = false;
};

}  // namespace

int SelectImpl(const ContextPtr& ctx, SelectCase* const* cases, std::size_t n, bool blocking) {
  if (ctx && ctx->Done()) return SelectWaiter::kContextDone;

  // Random permutation (Fisher-Yates) so that among ready cases each is equally likely.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[NextRandom() % i]);

  MultiLock locks(cases, n);
  for (std::size_t i : order) {
    if (cases[i]->Poll()) {
      locks.Unlock();
      cases[i]->Run();
      return static_cast<int>(i);
    }
  }
  if (!blocking) return -1;

  // Nothing ready: park on every channel, then wait for whoever completes one case first.
  // The waiter is shared with the context callback, which may still run after we return.
  auto waiter = std::make_shared<SelectWaiter>();
  for (std::size_t i = 0; i < n; ++i) cases[i]->Park(waiter.get(), static_cast<int>(i));
  locks.Unlock();

  Context::CallbackId callback = 0;
  if (ctx) {
    callback = ctx->OnDone([waiter] {
      if (waiter->TryClaim()) waiter->Fire(SelectWaiter::kContextDone);
    });
  }
  const int fired = waiter->Wait();
  if (ctx) ctx->RemoveOnDone(callback);

  // The parked entries live in the cases, which die when we return: take every one that is
  // still queued off its channel.
  locks.Lock();
  for (std::size_t i = 0; i < n; ++i) cases[i]->Unpark();
  locks.Unlock();

  if (fired == SelectWaiter::kContextDone) return fired;
  cases[fired]->Run();
  return fired;
}

}  // namespace oska::base::internal
