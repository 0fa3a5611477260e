// The physical network interfaces of the host with their drivers, for the system scan.
//
// Interfaces are listed from /sys/class/net below the host root (virtual devices left out);
// their drivers are asked of the kernel with the ethtool driver-information request, which
// always concerns the agent's own network namespace. No state; safe from any thread.
#pragma once

#include <vector>

#include "base/error.h"
#include "msg/event/tools/configuration/catalogue.h"

namespace oska::event::tools {

// The interfaces in the order /sys/class/net lists them. The first interface whose driver
// cannot be asked ends the walk: the error comes with the interfaces found until then.
struct NetInterfaces {
  std::vector<NetInterface> interfaces;
  base::Status status;
};
NetInterfaces GetNetInterface(const ConfigHost& host);

// The script that lists "name,mac,ipv4" lines of the physical interfaces under `sys_class_net`.
std::string NetInterfaceScript(const std::string& sys_class_net);

}  // namespace oska::event::tools
