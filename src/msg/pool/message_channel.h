// The channel that carries records between the dispatcher's stages.
#pragma once

#include "base/channel.h"
#include "types/message.h"

namespace oska::pool {

using MessageChannel = base::Channel<types::MessageExtend>;

}  // namespace oska::pool
