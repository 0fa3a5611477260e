#include "utils/command_runner.h"

namespace oska::utils {
namespace {

std::uint64_t Seconds(std::int64_t timeout_seconds) {
  return timeout_seconds > 0 ? static_cast<std::uint64_t>(timeout_seconds) : 0;
}

}  // namespace

CmdResult SystemCommandRunner::RunCmdSysctl(const base::ContextPtr& ctx, std::string_view command,
                                            std::int64_t timeout_seconds) {
  return utils::RunCmdSysctl(command, Seconds(timeout_seconds), ctx);
}

CmdResult SystemCommandRunner::RunScriptSysctl(const base::ContextPtr& ctx,
                                               std::string_view command,
                                               std::int64_t timeout_seconds) {
  return utils::RunTrackedCmdSysctl(command, Seconds(timeout_seconds), ctx);
}

CmdResult SystemCommandRunner::RunCmdSysctlBest(const base::ContextPtr& ctx,
                                                std::string_view command,
                                                std::int64_t timeout_seconds,
                                                const std::string& dir) {
  return utils::RunCmdSysctlBest(command, Seconds(timeout_seconds),
                                 {WithDir(dir), WithContext(ctx)});
}

LaunchOutcome SystemCommandRunner::Launch(const LaunchPlan& plan, const base::ContextPtr& ctx) {
  return utils::Launch(plan, ctx);
}

std::shared_ptr<CommandRunner> NewSystemCommandRunner() {
  return std::make_shared<SystemCommandRunner>();
}

}  // namespace oska::utils
