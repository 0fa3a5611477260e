// The table of every handler: built from the HandlerRow each handler folder declares with
// oska_handler() in its CMakeLists.txt, so that adding a handler touches its own folder only.
//
// Constant data; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"

namespace oska::event::handlers {

// Every declared row, in code order.
std::span<const HandlerRow> HandlerFactories();

// Makes the handler of `row` as the registry does: from `deps` with AgentLog = `deps.agent_log`
// with the type's eventType and `pool_cap` as poolCap. A bare row gets no pool and the logger
// as it is.
std::shared_ptr<IEventHandler> MakeHandler(const HandlerRow& row, HandlerDeps deps,
                                           std::int64_t pool_cap);

// Checks the generated table makes at compile time.
template <std::size_t N>
constexpr std::array<HandlerRow, N> SortedByCode(std::array<HandlerRow, N> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const HandlerRow& a, const HandlerRow& b) { return a.code < b.code; });
  return rows;
}
template <std::size_t N>
constexpr bool EveryCodeOnceAndKnown(const std::array<HandlerRow, N>& sorted) {
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0 && sorted[i - 1].code == sorted[i].code) return false;
    bool known = false;
    for (const EventName& e : kEventNames) known = known || e.code == sorted[i].code;
    if (!known || sorted[i].make == nullptr) return false;
  }
  return true;
}

}  // namespace oska::event::handlers
