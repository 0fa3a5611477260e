// Settings that leave the agent open to anyone on the broker's network. They stay allowed (they
// are what the server side and the shipped template use in some deployments), but each is named
// once at start so that an operator sees what the deployment trusts.
#pragma once

#include <string>
#include <vector>

#include "config/options.h"
#include "log/logger.h"

namespace oska::commands {

// One warning text per exposed setting, in a fixed order: payloads not encrypted, broker
// credentials over a plain transport, then downloads over plain HTTP.
std::vector<std::string> ExposedSettings(const config::AgentConfig& config);

// Logs each of ExposedSettings as one warning line.
void WarnExposedSettings(const config::AgentConfig& config, const log::Logger& logger);

}  // namespace oska::commands
