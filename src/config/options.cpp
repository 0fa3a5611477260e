#include "config/options.h"

#include "base/paths.h"

namespace oska::config {

std::string DefaultConfigPath() { return base::AgentPath("etc/agent.yaml").string(); }

}  // namespace oska::config
