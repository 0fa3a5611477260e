#include "msg/event/register/register.h"

#include <charconv>

#include <fmt/format.h>

#include "msg/event/tools/answer.h"
#include "msg/event/tools/config_readers.h"
#include "msg/event/tools/config_writers.h"
#include "msg/event/tools/net_interface.h"
#include "utils/cmd.h"
#include "utils/text.h"

namespace oska::event::sysregister {
namespace {

constexpr std::string_view kPackagesCommand =
    "rpm -qa --qf '%{name} %{version} %{release} %{arch} %{installtime} %{epoch}\n'";
constexpr std::string_view kHostNameCommand = "hostname | tr -d '\n'";

// A path as one shell word: as it stands when it holds nothing the shell would read, so that
// the commands on a real host read as an operator would type them.
std::string ShellWord(const std::string& path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-';
    if (!plain) return utils::ShellQuote(path);
  }
  return path;
}

CommandOutput OutputOf(const utils::CmdResult& r) {
  return CommandOutput{r.std_out, r.std_err, r.exit_code};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CommandOutput& c) {
  j = nlohmann::ordered_json{
      {"stdout", c.Stdout}, {"stderr", c.Stderr}, {"returncode", c.ReturnCode}};
}

void to_json(nlohmann::ordered_json& j, const SystemData& d) {
  j = nlohmann::ordered_json::object();
  j["config"] = d.Config;
  j["packages"] = d.Packages;
  j["systeminfo"] = d.SystemInfo;
  j["net_interface"] = nlohmann::ordered_json::array();
  for (const auto& n : d.NetInterface) j["net_interface"].push_back(n);
  j["baseinfo"] = nlohmann::ordered_json{{"cpu", {{"num", d.BaseInfo.CPU.Num}}},
                                         {"hostname", {{"name", d.BaseInfo.HostName.Name}}},
                                         {"kernel_release", d.BaseInfo.KernelRelease}};
}

bool handleErrors(const std::optional<base::Error>& error, ScanOutcome& out) {
  if (!error) return false;
  out.code = error->text() == utils::kCmdTimeoutText ? kCodeTimeout : kCodeFailed;
  out.content = error->text();
  out.data = SystemData{};
  return true;
}

Register::Register(const HandlerDeps& deps) : EventHandler(kHandlerRow, deps) {}

std::string Register::CatCommand(std::string_view absolute) const {
  return "cat " + ShellWord(Deps.HostPath(absolute).string());
}

ScanOutcome Register::SystemScan(const base::ContextPtr& ctx, const log::Logger& logger) {
  return systemScan(ctx, logger);
}

ScanOutcome Register::systemScan(const base::ContextPtr& ctx, const log::Logger& logger) {
  ScanOutcome out;
  tools::ConfigHost host = tools::ConfigHost::From(Deps, ctx);
  host.log = logger;
  SystemData data;

  tools::ErrorCollector errors = tools::ConfigScan(host, data.Config);
  if (errors.HasError()) {
    out.code = kCodeFailed;
    out.content = errors.Summary();
    return out;
  }

  utils::CmdResult packages = Deps.runner->RunCmdSysctl(ctx, kPackagesCommand, kScanSeconds);
  if (handleErrors(packages.error, out)) return out;

  const std::string release_file = tools::PathExists(Deps.HostPath("/etc/.productinfo"))
                                       ? "/etc/.productinfo"
                                       : "/etc/redhat-release";
  utils::CmdResult release = Deps.runner->RunCmdSysctl(ctx, CatCommand(release_file), kScanSeconds);
  if (handleErrors(release.error, out)) return out;

  tools::NetInterfaces nics = tools::GetNetInterface(host);
  if (!nics.status.ok() && handleErrors(nics.status.error(), out)) return out;

  utils::CmdResult cpus = Deps.runner->RunCmdSysctl(
      ctx, CatCommand("/proc/cpuinfo") + " |grep \"processor\"|wc -l", kScanSeconds);
  if (handleErrors(cpus.error, out)) return out;
  std::string_view cpu_text = utils::Trim(cpus.std_out);
  std::int64_t cpu_num = 0;
  auto [end, ec] = std::from_chars(cpu_text.data(), cpu_text.data() + cpu_text.size(), cpu_num);
  if (cpu_text.empty() || ec != std::errc() || end != cpu_text.data() + cpu_text.size()) {
    handleErrors(base::Error(fmt::format("invalid processor count \"{}\"", cpu_text)), out);
    return out;
  }

  utils::CmdResult hostname = Deps.runner->RunCmdSysctl(ctx, kHostNameCommand, kScanSeconds);
  if (handleErrors(hostname.error, out)) return out;

  utils::CmdResult kernel = Deps.runner->RunCmdSysctl(
      ctx, CatCommand("/proc/version") + " | awk '{print $3}' | tr -d '\n'", kScanSeconds);
  if (handleErrors(kernel.error, out)) return out;

  data.Packages = OutputOf(packages);
  data.SystemInfo = OutputOf(release);
  data.NetInterface = std::move(nics.interfaces);
  data.BaseInfo.CPU.Num = cpu_num;
  data.BaseInfo.HostName.Name = hostname.std_out;
  data.BaseInfo.KernelRelease = kernel.std_out;
  out.data = std::move(data);
  return out;
}

base::Result<std::string> Register::handlerEvent(const base::ContextPtr& ctx,
                                                 const types::MessageExtend& record) {
  LogHandlerStart(AgentLog, record);
  log::Logger logger = AgentLog.WithField("messageId", record.MsgKey);
  ScanOutcome out = SystemScan(ctx, logger);
  return tools::EncodeResult(Pool, record, REGISTER, out.code, std::move(out.content),
                             types::Json(out.data));
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<Register>(deps);
}

}  // namespace oska::event::sysregister
