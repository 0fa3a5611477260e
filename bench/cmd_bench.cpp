// Cost of the shell command runner: per-command overhead against a bare posix_spawn + waitpid
// of the same shell, and how fast it drains a command's output.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "utils/cmd.h"

extern char** environ;

namespace {

void BM_RunCmdSysctlTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = oska::utils::RunCmdSysctl("true", 10);
    if (!r.ok()) state.SkipWithError(r.error->text().c_str());
  }
}
BENCHMARK(BM_RunCmdSysctlTrue)->UseRealTime();

// The floor: spawn the shell and reap it, nothing captured.
void BM_SpawnBashDirect(benchmark::State& state) {
  char arg0[] = "/bin/bash";
  char arg1[] = "-c";
  char arg2[] = "true";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnBashDirect)->UseRealTime();

void BM_Drain100MB(benchmark::State& state) {
  constexpr int64_t kBytes = 100'000'000;
  for (auto _ : state) {
    auto r = oska::utils::RunCmdSysctl("head -c 100000000 /dev/zero", 120);
    if (!r.ok() || static_cast<int64_t>(r.std_out.size()) != kBytes) {
      state.SkipWithError("short output");
      break;
    }
    benchmark::DoNotOptimize(r.std_out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Drain100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
