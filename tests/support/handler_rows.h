// The conflict rule of a type as its handler row declares it, for test handlers that stand in
// for a real one: the test then follows whatever the table says, and a new or changed rule
// needs no copy here. A test including this links the handler table.
#pragma once

#include <cstdint>

#include "msg/event/handler.h"
#include "msg/event/handlers/handlers.h"

namespace oska::testing {

// The declared rule of `code`; a type without a row runs alone.
inline event::ConflictRule DeclaredConflictRule(std::int64_t code) {
  for (const event::HandlerRow& row : event::handlers::HandlerFactories()) {
    if (row.code == code) return row.conflict;
  }
  return event::ConflictRule::UnlessAlone();
}

}  // namespace oska::testing
