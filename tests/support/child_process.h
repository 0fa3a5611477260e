// Test helpers for programs run as child processes: one run fed with standard input and bounded
// in time, and a background program (a server) whose output is followed while it runs. Every
// wait has a limit; a child still running at the limit, or when its owner goes, is killed.
//
// Not thread-safe: one test thread owns each object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped.h"

namespace oska::testing {

struct ProgramRun {
  std::optional<int> status;  // exit status, 128 + signal when killed; empty on time-out
  std::string out;
  std::string err;
};

namespace detail {

inline pid_t SpawnChild(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env, int in_fd, int out_fd,
                        int err_fd) {
  // Everything the child needs is prepared before the fork: after it only exec-safe calls.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::dup2(in_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

inline int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace detail

// Runs `argv` (argv[0] a path) with `env` added to this process's environment and `input` on
// its standard input, and collects its output until it exits or `limit` passes.
inline ProgramRun RunProgram(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& input,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  pid_t pid = detail::SpawnChild(argv, env, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  // The input is small; a child that stops reading early must not block the test.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open || in[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && fds[2].revents != 0) {
      ssize_t n = written < input.size()
                      ? ::write(in[1], input.data() + written, input.size() - written)
                      : 0;
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int wstatus = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
      run.status = detail::StatusOf(wstatus);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  return run;
}

// A program left running in the background, its standard output and error going to one file.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {})
      : dir_("oska-bg") {
    output_ = dir_.File("output");
    int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = detail::SpawnChild(argv, env, null_fd, fd, fd);
    ::close(fd);
    ::close(null_fd);
  }
  ~BackgroundProgram() { Stop(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(output_); }
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // SIGTERM, then SIGKILL if it has not ended within five seconds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int wstatus = 0;
    if (!Eventually([&] { return ::waitpid(pid_, &wstatus, WNOHANG) == pid_; },
                    std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
    }
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::string output_;
  pid_t pid_ = -1;
};

}  // namespace oska::testing
