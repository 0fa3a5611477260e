#include "utils/child_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>

#include <fmt/format.h>

namespace oska::utils {
namespace {

// The eventfd a context's OnDone callback signals. Shared with the callback, because the
// callback may still be running on the cancelling thread when the child has ended.
struct WakeFd {
  base::UniqueFd fd;
};

// Appends what `fd` holds now, in at most `max_reads` reads; closes it at end of file or on an
// error (the first error is kept in `io_error`).
void ReadSome(base::UniqueFd& fd, std::string& into, std::optional<base::Error>& io_error,
              int max_reads) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (int i = 0; i < max_reads; ++i) {
    const std::size_t old = into.size();
    into.resize(old + kChunk);
    ssize_t n = ::read(fd.get(), into.data() + old, kChunk);
    if (n > 0) {
      into.resize(old + static_cast<std::size_t>(n));
      continue;
    }
    into.resize(old);
    if (n == 0) {
      fd.Reset();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (!io_error) io_error = base::Error("read output: " + base::ErrnoText(errno));
    fd.Reset();
    return;
  }
}

}  // namespace

ChildRun WatchChild(pid_t pid, base::UniqueFd out_r, base::UniqueFd err_r,
                    std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx) {
  ChildRun run;
  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);
  // A pidfd tells when the child ends even while a background child still holds the pipes.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::shared_ptr<WakeFd> wake;
  base::Context::CallbackId wake_id = 0;
  if (ctx) {
    wake = std::make_shared<WakeFd>();
    wake->fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake->fd.valid()) {
      wake_id = ctx->OnDone([wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake->fd.get(), &one, sizeof one);
      });
    }
  }

  bool exited = false;
  bool stop = false;  // deadline passed, context ended or watching failed: kill the group
  try {
    while (true) {
      if (!exited && !pidfd.valid()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          run.wait_status = status;
        }
      }
      if (exited) {
        // What the child wrote is in the pipes now; a background child that keeps them open
        // does not hold the answer up.
        if (out_r.valid()) ReadSome(out_r, run.out, run.io_error, 1024);
        if (err_r.valid()) ReadSome(err_r, run.err, run.io_error, 1024);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        run.timed_out = true;
        stop = true;
        break;
      }
      if (ctx && ctx->Done()) {
        run.cancelled = ctx->Err().value_or(base::CanceledError());
        stop = true;
        break;
      }
      long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      // Without a pidfd (old kernels) or a wake-up descriptor the loop falls back to polling.
      if (!pidfd.valid() || (ctx && wake_id == 0)) left = std::min<long long>(left, 20);
      left = std::min<long long>(left, 60'000);

      pollfd fds[4];
      int n = 0, out_i = -1, err_i = -1, pid_i = -1;
      if (out_r.valid()) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
      if (err_r.valid()) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
      if (pidfd.valid()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
      if (wake && wake->fd.valid()) fds[n++] = {wake->fd.get(), POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left)) < 0) {
        if (errno == EINTR) continue;
        if (!run.io_error) run.io_error = base::Error("poll: " + base::ErrnoText(errno));
        stop = true;
        break;
      }
      if (out_i >= 0 && fds[out_i].revents != 0) ReadSome(out_r, run.out, run.io_error, 16);
      if (err_i >= 0 && fds[err_i].revents != 0) ReadSome(err_r, run.err, run.io_error, 16);
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          run.wait_status = status;
        }
      }
    }
  } catch (const std::exception& e) {
    // Out of memory for the output, most likely: end the child rather than leave it behind.
    if (!run.io_error) run.io_error = base::Error(fmt::format("read output: {}", e.what()));
    stop = true;
  }

  if (stop && !exited) {
    // The group id stays reserved until the leader is reaped, so this cannot hit a stranger.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.wait_status = status;
    run.killed = true;
  }
  if (ctx && wake_id != 0) ctx->RemoveOnDone(wake_id);
  return run;
}

}  // namespace oska::utils
