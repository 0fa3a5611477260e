/*
 * Computes reconnect delays: the upper bound grows by half per retry up to the cap, and the delay
 * is drawn uniformly between the minimum and that bound.
 */
#include "mqtt/backoff.h"

#include <algorithm>
#include <cstdint>

namespace oska::mqtt {

std::chrono::milliseconds MaxReconnectDelay(int retry, const BackoffPolicy& policy) {
  std::int64_t max = policy.first_max.count();
  const std::int64_t cap = policy.cap.count();
  // With the defaults, retry 3 gives 10000 → 15000 → 22500 ms; the loop stops once the cap is
  // reached, and min clamps the last step.
  for (int n = 1; n < retry && max < cap; ++n) max = max * 3 / 2;
  return std::chrono::milliseconds(std::min(max, cap));
}

std::chrono::milliseconds ReconnectDelay(int retry, base::Random& random,
                                         const BackoffPolicy& policy) {
  if (retry <= 0) return std::chrono::milliseconds(0);
  const std::int64_t lo = policy.min.count();
  const std::int64_t hi = std::max(lo, MaxReconnectDelay(retry, policy).count());
  return std::chrono::milliseconds(random.Between(lo, hi));
}

}  // namespace oska::mqtt
