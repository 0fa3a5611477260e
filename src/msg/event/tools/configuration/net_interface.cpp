/*
 * Lists the host's non-virtual network interfaces with a shell script run through the host's
 * runner, then asks the kernel for each one's driver name, driver version and firmware version
 * with the ethtool driver-information ioctl. The script prints "name,mac,ipv4" lines, and
 * GetNetInterface keeps only lines with exactly three comma fields. One datagram socket serves
 * every query. The first failing query sets the status and ends the walk, keeping the interfaces
 * gathered before it.
 */
#include "msg/event/tools/configuration/net_interface.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/tools/configuration/text.h"
#include "utils/cmd.h"

namespace oska::event::tools {
namespace {

// Time limit handed to RunCmdSysctl for the listing script.
constexpr std::int64_t kScriptSeconds = 30;

// The bytes of a fixed-size, NUL-padded field of the kernel's answer.
std::string Field(const char* data, size_t size) { return std::string(data, strnlen(data, size)); }

// Names of IFNAMSIZ bytes or more are refused because ifr_name must keep room for a NUL, which the
// zeroed ifreq supplies. ifr_data points at the ethtool struct, whose cmd selects the driver
// query, and the kernel fills that struct in place.
base::Result<ethtool_drvinfo> DriverInfo(int fd, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Error(fmt::format("interface name \"{}\" is not valid", name));
  }
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd, SIOCETHTOOL, &request) != 0) {
    return base::Error(fmt::format("ethtool driver query of {}: {}", name, base::ErrnoText(errno)));
  }
  return info;
}

}  // namespace

// The path is shell-quoted so a root containing spaces or quotes stays one word; the doubled
// braces are fmt escapes for the awk and regex braces.
std::string NetInterfaceScript(const std::string& sys_class_net) {
  // ls -l shows each entry's link target: a device below /devices/virtual is no hardware.
  return fmt::format(R"(export LANG=en_US.utf-8
net={}
ls -l "$net/" | grep -v '^total' | grep -v '/devices/virtual' | awk '{{print $9}}' | while read -r name; do
  [ -n "$name" ] && [ -d "$net/$name" ] || continue
  mac=$(cat "$net/$name/address" 2>/dev/null)
  ipv4=$(ip -4 addr show dev "$name" 2>/dev/null | grep -oE '([0-9]{{1,3}}\.){{3}}[0-9]{{1,3}}' | head -n 1)
  echo "$name,$mac,$ipv4"
done
)",
                     utils::ShellQuote(sys_class_net));
}

NetInterfaces GetNetInterface(const ConfigHost& host) {
  NetInterfaces out;
  utils::CmdResult listed = host.runner->RunCmdSysctl(
      host.ctx, NetInterfaceScript(host.Resolve("/sys/class/net").string()), kScriptSeconds);
  // A runner failure gives an empty list with that error as status.
  if (listed.error) {
    out.status = *listed.error;
    return out;
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : text::SplitAll(text::Trim(listed.std_out), '\n')) {
    std::vector<std::string> fields = text::SplitAll(line, ',');
    if (fields.size() == 3) rows.push_back(std::move(fields));
  }
  // With no usable rows the result is empty with an OK status, and no socket is opened.
  if (rows.empty()) return out;

  // The socket serves only as a handle for the ioctl; no data is sent on it.
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    base::Error e(fmt::format("socket: {}", base::ErrnoText(errno)));
    host.log.Errorf("new ethinfo err: {}", e.text());
    out.status = e;
    return out;
  }
  for (const auto& row : rows) {
    auto info = DriverInfo(fd.get(), row[0]);
    if (!info.ok()) {
      host.log.Errorf("获取网卡信息失败:{}", info.error().text());
      out.status = info.error();
      return out;
    }
    NetInterface n;
    n.Name = row[0];
    n.Mac = row[1];
    n.Ipv4 = row[2];
    // Field stops at the array size, since the kernel's text may fill the field without a NUL.
    n.DriverName = Field(info->driver, sizeof info->driver);
    n.DriverVersion = Field(info->version, sizeof info->version);
    n.FirmwareVersion = Field(info->fw_version, sizeof info->fw_version);
    host.log.Debugf("获取网卡信息:{{{} {} {} {} {} {}}}", n.Name, n.Mac, n.Ipv4, n.DriverName,
                    n.DriverVersion, n.FirmwareVersion);
    out.interfaces.push_back(std::move(n));
  }
  return out;
}

}  // namespace oska::event::tools
