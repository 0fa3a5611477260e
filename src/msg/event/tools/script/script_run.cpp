/*
 * Shared steps of a script run: TimeLimit gives the context a launch runs under, LaunchTimed runs
 * the plan and times it on the injected Clock, ExitCode and ScriptAnswer turn the outcome into the
 * handler's answer, LookupUser resolves the account, and WriteScriptFile puts the script on disk
 * through HostFiles.
 */
#include "msg/event/tools/script/script_run.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/posix.h"
#include "types/message.h"
#include "utils/safe_file.h"

namespace oska::event::tools {

Answer ScriptAnswer(ScriptOutcome run) {
  types::Json data;
  types::to_json(data, types::ExecResult{std::move(run.std_out), std::move(run.std_err),
                                         run.runtime_ms, run.exit_code});
  return {run.code, std::move(run.content), std::move(data)};
}

std::pair<base::ContextPtr, base::CancelFunc> TimeLimit(const base::ContextPtr& parent,
                                                        std::int64_t seconds) {
  base::ContextPtr base = parent ? parent : base::Context::Background();
  // A context cancelled at once with a deadline error, so a limit of zero or less is reported like
  // one that ran out.
  if (seconds <= 0) {
    auto [ctx, cancel] = base::Context::WithCancel(base);
    ctx->Cancel(base::DeadlineExceededError());
    return {ctx, cancel};
  }
  return base::Context::WithTimeout(base,
                                    std::chrono::seconds(std::min(seconds, kMaxLimitSeconds)));
}

std::int64_t ExitCode(const utils::LaunchOutcome& run) {
  if (run.exited && WIFEXITED(run.wait_status)) return WEXITSTATUS(run.wait_status);
  return -1;
}

std::int64_t MillisSince(base::Clock& clock, base::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
}

std::optional<UserInfo> LookupUser(const std::string& name) {
  // sysconf gives -1 when there is no fixed size, and 16384 bytes is used then. On ERANGE the
  // buffer doubles, 16384, 32768 and so on, until it reaches 1 MiB; an ERANGE after that counts as
  // an unknown user.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The strings of pw point into buf, so they are copied before buf goes away; a null home
    // becomes empty.
    return UserInfo{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir != nullptr ? pw.pw_dir : ""};
  }
}

namespace {

constexpr int kNameAttempts = 8;
// The mode of a named script file at its creation; the mode the caller asked for follows once
// the file is written.
constexpr mode_t kOwnerOnly = 0700;

struct Created {
  std::filesystem::path path;
  base::UniqueFd fd;
};

// Without a name generator the file gets a random name; with one, each of up to eight attempts
// asks for a fresh name, and the last failure is returned when every attempt fails.
base::Result<Created> Create(HostFiles& files, const ScriptFileSpec& spec) {
  if (!spec.name) {
    auto file = files.CreateTempFile(spec.dir, ".sh");
    if (!file.ok()) return file.error();
    return Created{file->path, base::UniqueFd(file->fd)};
  }
  base::Error last("no free script name");
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path path = spec.dir / spec.name();
    auto fd = files.CreateExclusive(path, spec.mode.value_or(kOwnerOnly));
    if (fd.ok()) return Created{std::move(path), std::move(fd).value()};
    last = fd.error();
  }
  return last;
}

}  // namespace

ScriptFile WriteScriptFile(HostFiles& files, const ScriptFileSpec& spec) {
  ScriptFile out;
  auto created = Create(files, spec);
  if (!created.ok()) {
    out.error = created.error();
    out.failed = ScriptFileStep::kCreate;
    return out;
  }
  out.path = created->path;
  // Closes the descriptor before removing the file and records the failed step; the path stays set
  // so the caller can report it.
  auto fail = [&](ScriptFileStep step, base::Error e) {
    created->fd.Reset();
    (void)files.Remove(out.path);
    out.error = std::move(e);
    out.failed = step;
    return out;
  };
  if (auto st = utils::WriteAll(created->fd.get(), spec.content); !st.ok()) {
    return fail(ScriptFileStep::kWrite, st.error());
  }
  if (spec.mode && ::fchmod(created->fd.get(), *spec.mode) != 0) {
    return fail(ScriptFileStep::kMode, base::Error(fmt::format("chmod {}: {}", out.path.string(),
                                                               base::ErrnoText(errno))));
  }
  // Release hands the descriptor to close, so the UniqueFd does not close it again; a failed close
  // still removes the file.
  if (::close(created->fd.Release()) != 0) {
    return fail(ScriptFileStep::kClose, base::Error(fmt::format("close {}: {}", out.path.string(),
                                                                base::ErrnoText(errno))));
  }
  return out;
}

TimedLaunch LaunchTimed(utils::CommandRunner& runner, base::Clock& clock,
                        const utils::LaunchPlan& plan, const base::ContextPtr& limit) {
  // The clock is read around the whole Launch call, so the time covers start-up and waiting as
  // well as the run.
  const base::MonoTime start = clock.Monotonic();
  TimedLaunch out;
  out.run = runner.Launch(plan, limit);
  out.runtime_ms = MillisSince(clock, start);
  return out;
}

}  // namespace oska::event::tools
