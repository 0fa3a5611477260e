/*
 * Formats a wall-clock time with strftime to whole seconds, in UTC or local time, then appends
 * three-digit milliseconds and optionally the zone offset.
 */
#include "log/time_format.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace oska::log {

std::string FormatMillis(base::WallTime t, Zone zone, const char* format, bool with_offset) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast truncates toward zero, so a time 0.3 s before 1970 gives 0 s, which is later
  // than t; stepping back gives -1 s and 700 ms.
  if (secs > t) secs -= seconds(1);
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (zone == Zone::kUtc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  std::string out(buf, n);
  out += fmt::format(".{:03d}", ms);
  if (with_offset) {
    n = std::strftime(buf, sizeof buf, "%z", &tm);
    out.append(buf, n);
  }
  return out;
}

}  // namespace oska::log
