// A logger for tests that keeps every entry it is given (at trace level) and lets a test wait
// for a message to appear.
//
// Thread-safety: the logger may be used from any thread; all members are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "log/logger.h"

namespace oska::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kTrace)
      : state_(std::make_shared<State>()),
        core_(std::make_shared<log::Core>(level, log::PlainLayout, [](std::string_view) {})) {
    auto state = state_;
    core_->AddHook([state](log::Entry& e) {
      base::MutexLock lock(state->mu);
      state->entries.push_back(e);
      state->cv.SignalAll();
    });
  }

  log::Logger logger() const { return log::Logger(core_); }

  std::vector<log::Entry> Entries() const {
    base::MutexLock lock(state_->mu);
    return state_->entries;
  }

  // Entries whose message starts with `prefix`.
  std::vector<log::Entry> WithPrefix(const std::string& prefix) const {
    std::vector<log::Entry> out;
    for (auto& e : Entries()) {
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  // Waits until at least `count` messages start with `prefix`; false after `timeout`.
  bool WaitFor(const std::string& prefix, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(state_->mu);
    while (true) {
      std::size_t n = 0;
      for (const auto& e : state_->entries) {
        if (e.message.rfind(prefix, 0) == 0) ++n;
      }
      if (n >= count) return true;
      if (state_->cv.WaitUntil(state_->mu, deadline) == std::cv_status::timeout) {
        n = 0;
        for (const auto& e : state_->entries) {
          if (e.message.rfind(prefix, 0) == 0) ++n;
        }
        return n >= count;
      }
    }
  }

 private:
  struct State {
    mutable base::Mutex mu;
    base::CondVar cv;
    std::vector<log::Entry> entries GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<log::Core> core_;
};

}  // namespace oska::testing
