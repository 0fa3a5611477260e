// PATCHREMIND: a type the server may send that the agent does not serve yet; its messages wait
// in the queue and never start.
#pragma once

#include "msg/event/event.h"
#include "msg/event/placeholder.h"

namespace oska::event::patchremind {

inline constexpr HandlerRow kHandlerRow{PATCHREMIND, &NewPlaceholder<PATCHREMIND>,
                                        ConflictRule::Always()};

}  // namespace oska::event::patchremind
