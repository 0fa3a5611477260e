#include "commands/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// The fallback when a descriptor cannot be had (descriptor limit reached at start): the old
// bounded wait, which checks for the stop between signals.
constexpr timespec kFallbackTick{0, 200'000'000};

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(std::function<void()> on_hangup) : on_hangup_(std::move(on_hangup)) {
  BlockTerminationSignals();
  const sigset_t set = TerminationSignals();
  // The signals stay blocked: the descriptor reports them while they are pending, so that the
  // thread sleeps until one arrives or its owner writes to the stop descriptor.
  signal_fd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  thread_ = std::thread([this] {
    base::NameThisThread("signals");
    Loop();
  });
}

SignalContext::~SignalContext() {
  stopping_ = true;
  if (stop_fd_.valid()) {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, which one write a run never reaches.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
  }
  thread_.join();
}

int SignalContext::NextSignal() {
  const sigset_t set = TerminationSignals();
  if (!signal_fd_.valid() || !stop_fd_.valid()) {
    const int sig = sigtimedwait(&set, nullptr, &kFallbackTick);
    return sig > 0 ? sig : 0;  // EAGAIN (tick) or EINTR
  }
  pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return 0;  // EINTR
  if ((fds[0].revents & POLLIN) == 0) return 0;
  signalfd_siginfo info{};
  if (::read(signal_fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

void SignalContext::Loop() {
  int received = 0;
  while (!stopping_) {
    const int sig = NextSignal();
    if (sig == 0) continue;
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
