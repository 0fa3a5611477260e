// The reconnection delay: before retry n (n = 1, 2, ...) a uniformly random whole number of
// milliseconds between `min` and M(n), where M(1) = `first_max` and every further retry multiplies
// M by 1.5 (truncated to whole milliseconds), never beyond `cap`. The first attempt has no delay.
//
// The jitter keeps a fleet of agents from reconnecting in lock-step after a broker restart.
//
// Thread-safety: pure function; `random` must be thread-safe if shared.
#pragma once

#include <chrono>

#include "base/random.h"

namespace oska::mqtt {

struct BackoffPolicy {
  std::chrono::milliseconds min{5000};
  std::chrono::milliseconds first_max{10000};
  std::chrono::milliseconds cap{120000};
};

// The upper bound M(retry) for retry >= 1.
std::chrono::milliseconds MaxReconnectDelay(int retry, const BackoffPolicy& policy = {});

// The delay before `retry`; zero for retry <= 0.
std::chrono::milliseconds ReconnectDelay(int retry, base::Random& random,
                                         const BackoffPolicy& policy = {});

}  // namespace oska::mqtt
