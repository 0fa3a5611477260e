// Wall-clock times as the log files write them.
//
// Thread-safe: pure functions.
#pragma once

#include <string>

#include "base/clock.h"

namespace oska::log {

enum class Zone { kLocal, kUtc };

// `t` in `zone` formatted by strftime's `format` down to the second, then ".mmm" for the
// milliseconds; a time before 1970 rounds down like any other, never up to the next second.
// When `with_offset` is set the zone's offset (strftime "%z") follows.
std::string FormatMillis(base::WallTime t, Zone zone, const char* format, bool with_offset = false);

}  // namespace oska::log
