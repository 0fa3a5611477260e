// The configuration template that the `templete` command writes: every section present, every
// key holding a placeholder or its usual value.
#pragma once

#include "config/options.h"

namespace oska::config {

AgentConfig TemplateConfig();

}  // namespace oska::config
