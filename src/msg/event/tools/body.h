// The task body reader under its former name, for the handlers that still include it here.
#pragma once

#include "msg/event/body.h"

namespace oska::event::tools {
using event::FieldReader;
using event::JsonKindOf;
}  // namespace oska::event::tools
