/*
 * Gathers a host description for registration. Run reads, in order, the configuration, the
 * installed packages, the release file, the network interfaces, the processor count, the host name
 * and the kernel release. The first failure stops the scan, with an empty SystemData as data. The
 * to_json overloads lay the result out under config, packages, systeminfo, net_interface and
 * baseinfo. Files are read through Deps.HostPath.
 */
#include "msg/event/register/register.h"

#include <charconv>

#include <fmt/format.h>

#include "msg/event/tools/configuration/readers.h"
#include "msg/event/tools/configuration/writers.h"
#include "msg/event/tools/configuration/net_interface.h"
#include "utils/cmd.h"
#include "utils/text.h"

namespace oska::event::sysregister {
namespace {

// Each line lists one package as six space-separated fields. The output is answered raw, with its
// exit code.
constexpr std::string_view kPackagesCommand =
    "rpm -qa --qf '%{name} %{version} %{release} %{arch} %{installtime} %{epoch}\n'";
// tr removes the newline, so the stored name has none.
constexpr std::string_view kHostNameCommand = "hostname | tr -d '\n'";

// A path as one shell word: as it stands when it holds nothing the shell would read, so that
// the commands on a real host read as an operator would type them.
std::string ShellWord(const std::string& path) {
  // "/etc/redhat-release" stays as it is; a path holding a space or a quote goes to ShellQuote
  // whole.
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

// The first failing step ends the scan, with the empty description as data.
Answer ScanFailure(std::string content, std::int64_t code) {
  return Answer{code, std::move(content), types::Json(SystemData{})};
}

// A failed command: 20002 when it ran out of its time, 20001 otherwise.
Answer ScanFailure(const base::Error& error) {
  // Only an error text exactly equal to kCmdTimeoutText counts as a time-out.
  return ScanFailure(error.text(),
                     error.text() == utils::kCmdTimeoutText ? kCodeTimeout : kCodeFailed);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CommandOutput& c) {
  j = nlohmann::ordered_json{
      {"stdout", c.Stdout}, {"stderr", c.Stderr}, {"returncode", c.ReturnCode}};
}

void to_json(nlohmann::ordered_json& j, const SystemData& d) {
  // ordered_json keeps insertion order, so the keys appear in this order.
  j = nlohmann::ordered_json::object();
  j["config"] = d.Config;
  j["packages"] = d.Packages;
  j["systeminfo"] = d.SystemInfo;
  // An empty interface list still gives an empty array.
  j["net_interface"] = nlohmann::ordered_json::array();
  for (const auto& n : d.NetInterface) j["net_interface"].push_back(n);
  j["baseinfo"] = nlohmann::ordered_json{{"cpu", {{"num", d.BaseInfo.CPU.Num}}},
                                         {"hostname", {{"name", d.BaseInfo.HostName.Name}}},
                                         {"kernel_release", d.BaseInfo.KernelRelease}};
}

std::string Register::CatCommand(std::string_view absolute) const {
  return "cat " + ShellWord(Deps.HostPath(absolute).string());
}

Answer Register::Run(const Task& task, NoRequest& /*request*/) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, task.ctx);
  // The task's own log replaces the one From provided.
  host.log = task.log;
  SystemData data;

  tools::ErrorCollector errors = tools::ConfigScan(host, data.Config);
  // Configuration errors are answered as one summary with kCodeFailed.
  if (errors.HasError()) return ScanFailure(errors.Summary(), kCodeFailed);

  utils::CmdResult packages = Deps.runner->RunCmdSysctl(task.ctx, kPackagesCommand, kScanSeconds);
  if (packages.error) return ScanFailure(*packages.error);

  // /etc/.productinfo is preferred when it exists on the host. CatCommand maps whichever path is
  // chosen.
  const std::string release_file = tools::PathExists(Deps.HostPath("/etc/.productinfo"))
                                       ? "/etc/.productinfo"
                                       : "/etc/redhat-release";
  utils::CmdResult release =
      Deps.runner->RunCmdSysctl(task.ctx, CatCommand(release_file), kScanSeconds);
  if (release.error) return ScanFailure(*release.error);

  tools::NetInterfaces nics = tools::GetNetInterface(host);
  if (!nics.status.ok()) return ScanFailure(nics.status.error());

  utils::CmdResult cpus = Deps.runner->RunCmdSysctl(
      task.ctx, CatCommand("/proc/cpuinfo") + " |grep \"processor\"|wc -l", kScanSeconds);
  if (cpus.error) return ScanFailure(*cpus.error);
  // An output of "4\n" trims to "4" and gives 4. An empty output or "4x" is a failure answered
  // with kCodeFailed.
  std::string_view cpu_text = utils::Trim(cpus.std_out);
  std::int64_t cpu_num = 0;
  auto [end, ec] = std::from_chars(cpu_text.data(), cpu_text.data() + cpu_text.size(), cpu_num);
  if (cpu_text.empty() || ec != std::errc() || end != cpu_text.data() + cpu_text.size()) {
    return ScanFailure(base::Error(fmt::format("invalid processor count \"{}\"", cpu_text)));
  }

  utils::CmdResult hostname = Deps.runner->RunCmdSysctl(task.ctx, kHostNameCommand, kScanSeconds);
  if (hostname.error) return ScanFailure(*hostname.error);

  utils::CmdResult kernel = Deps.runner->RunCmdSysctl(
      task.ctx, CatCommand("/proc/version") + " | awk '{print $3}' | tr -d '\n'", kScanSeconds);
  if (kernel.error) return ScanFailure(*kernel.error);

  // Data is filled only after every step has succeeded; a failure answers the empty description.
  data.Packages = OutputOf(packages);
  data.SystemInfo = OutputOf(release);
  data.NetInterface = std::move(nics.interfaces);
  data.BaseInfo.CPU.Num = cpu_num;
  data.BaseInfo.HostName.Name = hostname.std_out;
  data.BaseInfo.KernelRelease = kernel.std_out;
  // A success carries kCodeOK, empty content and the full description.
  return Answer{kCodeOK, "", types::Json(data)};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<Register>(deps);
}

}  // namespace oska::event::sysregister
