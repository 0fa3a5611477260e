// Client IDs for agents that have no UUID configured yet.
//
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/random.h"

namespace oska::mqtt {

// A ULID: 26 Crockford Base32 characters, a 48-bit millisecond time stamp of `now` followed by 80
// bits drawn from `random`.
std::string NewULID(base::WallTime now, base::Random& random);

// "client_" followed by a ULID of the current time, its random part drawn from a generator
// seeded with the current time in nanoseconds.
std::string generateClientID();

}  // namespace oska::mqtt
