/*
 * Turns the log section of the agent configuration into a logging setup: a level clamped into
 * range, a rotating file writer, and an output that writes each line to standard output and then
 * to that file, applied to a core together with the location hooks. RegisterLogMust applies this
 * to the process-wide core. registerLog applies it to a fresh core that writes to standard error
 * until it is configured. NewAgentChildProcessLog first loads and checks the configuration from
 * disk and can point the file at another path. Each file writer that ConfigureAgentCore creates
 * goes into a mutex-guarded list of weak pointers, which ReopenLogFiles walks on SIGHUP.
 */
#include "log/setup.h"

#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/paths.h"
#include "config/loader.h"
#include "log/hooks.h"

namespace oska::log {

namespace {

// Flushing after every line makes the line appear at once even when standard output is a pipe or a
// file, where stdio would otherwise buffer it.
void WriteStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Builds a fresh hook list for each Configure call: the location hook carrying the agent logger
// name, followed by the MQTT location hook.
std::vector<Hook> AgentHooks() {
  return {AsHook(LogLocationHook().WithLoggerName(std::string(kAgentLoggerName))),
          AsHook(MqttLogLocationHook())};
}

// Joins the error texts with single spaces inside brackets, so errors "a" and "b" give "[a b]" and
// an empty list gives "[]".
std::string ErrorList(const std::vector<base::Error>& errors) {
  std::string list = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) list += ' ';
    list += errors[i].text();
  }
  list += ']';
  return list;
}

// The files SIGHUP opens again; entries whose writer is gone are dropped on the way.
base::Mutex g_reopen_mu;
// Weak pointers, so registering a writer does not keep it alive after its core lets it go.
std::vector<std::weak_ptr<RotatingFileWriter>> g_reopenable GUARDED_BY(g_reopen_mu);

}  // namespace

void RegisterReopenable(const std::shared_ptr<RotatingFileWriter>& file) {
  base::MutexLock lock(g_reopen_mu);
  g_reopenable.push_back(file);
}

int ReopenLogFiles() {
  std::vector<std::shared_ptr<RotatingFileWriter>> files;
  {
    base::MutexLock lock(g_reopen_mu);
    // Pruning here keeps the list from growing as writers are destroyed.
    std::erase_if(g_reopenable, [](const auto& w) { return w.expired(); });
    for (const auto& w : g_reopenable) {
      // The lock can still fail for a writer released between the prune and this call, so the
      // result counts only writers that were actually locked.
      if (auto f = w.lock()) files.push_back(std::move(f));
    }
  }
  // Outside the lock: Reopen takes the writer's own lock, which a logging thread may hold.
  for (const auto& f : files) f->Reopen();
  return static_cast<int>(files.size());
}

Level LevelFromConfig(std::int64_t log_level) {
  // Out-of-range numbers are clamped rather than rejected, so -3 gives kPanic and 9 gives kTrace;
  // values inside the range are cast straight to the enum.
  if (log_level < static_cast<std::int64_t>(Level::kPanic)) return Level::kPanic;
  if (log_level > static_cast<std::int64_t>(Level::kTrace)) return Level::kTrace;
  return static_cast<Level>(log_level);
}

std::filesystem::path AgentLogFile(const config::Log& log) {
  // Both the default path and a configured path go through the install-root relocation.
  if (log.AgentLogPath.empty()) return base::RelocateAgentPath(kDefaultAgentLogPath);
  return base::RelocateAgentPath(log.AgentLogPath);
}

RotateOptions RotateOptionsFor(const config::Log& log) {
  RotateOptions o;
  o.filename = AgentLogFile(log);
  o.max_size_mb = log.MaxSize;
  o.max_backups = log.MaxBackups;
  o.max_age_days = log.MaxAge;
  o.compress = log.Compress;
  return o;
}

Writer StdoutAndFile(std::shared_ptr<RotatingFileWriter> file) {
  // The flag sits behind a shared_ptr, so every copy of the returned writer shares one failure
  // state; exchange returns the old value, so only the first failure after a success prints
  // anything.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  return [file = std::move(file), failing](std::string_view line) {
    // Standard output is written first, so a failing file never costs the line there.
    WriteStdout(line);
    base::Status st = file->Write(line);
    if (st.ok()) {
      failing->store(false);
    } else if (!failing->exchange(true)) {
      std::fprintf(stderr, "log file write failed: %s\n", st.error().text().c_str());
      std::fflush(stderr);
    }
  };
}

void ConfigureAgentCore(const std::shared_ptr<Core>& core, const config::AgentOptions& options) {
  const config::Log* log =
      options.AgentConfig != nullptr ? options.AgentConfig->Log.get() : nullptr;
  // With no agent configuration or no log section, the core is still set up, and the complaint is
  // logged after Configure so that it goes through the new output.
  if (log == nullptr) {
    core->Configure(Level::kInfo, AgentLayout, WriteStdout, AgentHooks());
    Logger(core).Error("options pkg agentConfig Log yaml is nil");
    return;
  }
  // The layout always carries the call site, so report_caller changes nothing.
  auto file = std::make_shared<RotatingFileWriter>(RotateOptionsFor(*log));
  // Registering before Configure means ReopenLogFiles can reach the file as soon as lines start
  // going to it.
  RegisterReopenable(file);
  core->Configure(LevelFromConfig(log->Level), AgentLayout, StdoutAndFile(std::move(file)),
                  AgentHooks());
}

Logger RegisterLogMust(const config::AgentOptions& options) {
  ConfigureAgentCore(DefaultCore(), options);
  return Logger(DefaultCore());
}

Logger registerLog(const config::AgentOptions& options) {
  // This stderr output at info level stands only until ConfigureAgentCore replaces it.
  auto core = std::make_shared<Core>(Level::kInfo, AgentLayout, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  ConfigureAgentCore(core, options);
  return Logger(core);
}

std::optional<Logger> NewAgentChildProcessLog(const std::string& path) {
  config::AgentOptions options;
  options.Config = config::DefaultConfigPath();
  options.AgentConfig = std::make_shared<config::AgentConfig>();
  // Failures to load or check the configuration are reported on the process-wide logger, because
  // no child logger exists yet.
  Logger fallback = Default();
  if (auto st = config::TryLoadFromDisk(options); !st.ok()) {
    fallback.Error("读取配置失败: err " + st.error().text());
    return std::nullopt;
  }
  if (auto problems = config::Check(&options); !problems.empty()) {
    fallback.Error("server init 配置解析错误:" + ErrorList(problems));
    return std::nullopt;
  }
  if (!path.empty()) {
    // The loaded record is shared with the rest of the process: change a copy.
    auto cfg = std::make_shared<config::AgentConfig>(*options.AgentConfig);
    // The log section is copied as well, because copying the outer record alone would still share
    // the Log object and its path.
    cfg->Log = std::make_shared<config::Log>(*cfg->Log);
    cfg->Log->AgentLogPath = path;
    options.AgentConfig = std::move(cfg);
  }
  return registerLog(options);
}

}  // namespace oska::log
