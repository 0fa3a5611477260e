#include "commands/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace oska::commands {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(std::function<void()> on_hangup) : on_hangup_(std::move(on_hangup)) {
  BlockTerminationSignals();
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  thread_ = std::thread([this] { Loop(); });
}

SignalContext::~SignalContext() {
  stopping_ = true;
  thread_.join();
}

void SignalContext::Loop() {
  const sigset_t set = TerminationSignals();
  int received = 0;
  // A short wait so that the owner can stop the thread; signals stay pending meanwhile.
  const timespec tick{0, 200'000'000};
  while (!stopping_) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;  // EAGAIN (tick) or EINTR
    if (sig == SIGHUP) {
      if (on_hangup_) on_hangup_();
      continue;
    }
    if (++received >= 2) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    cancel_();
  }
}

}  // namespace oska::commands
