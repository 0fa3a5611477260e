// SPUPGRADE: a type the server may send that the agent does not serve yet; its messages wait in
// the queue and never start. Made bare: it never runs, so it needs neither the dispatcher nor
// the handler's log fields.
#pragma once

#include "msg/event/event.h"
#include "msg/event/placeholder.h"

namespace oska::event::spupgrade {

inline constexpr HandlerRow kHandlerRow{SPUPGRADE, &NewPlaceholder<SPUPGRADE>,
                                        ConflictRule::Always(), /*bare=*/true};

}  // namespace oska::event::spupgrade
