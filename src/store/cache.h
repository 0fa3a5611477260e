// RunningCache: the in-memory map of the tasks in flight in this process, from store key
// ("oska_event_<id>") to task record. Entries may carry an expiry; expired entries are hidden from
// Get at once and removed by a sweep that runs every `sweep_interval` on a thread of its own.
//
// Ownership: the owner of the cache owns the sweep thread; Stop() (or the destructor) ends and
// joins it. The Clock must outlive the cache.
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "log/logger.h"
#include "types/message.h"

namespace oska::store {

class RunningCache {
 public:
  using Duration = std::chrono::nanoseconds;

  // One live entry as Snapshot lists it; `since` is when the key first entered the cache
  // (replacing the value of a key keeps it).
  struct Entry {
    std::string key;
    types::MessageExtend value;
    base::WallTime since;
  };

  // `default_expiration`: the lifetime of entries added by SetDefault (none when empty or not
  // positive). `sweep_interval`: the time between sweeps; no sweep thread when not positive.
  // A failure inside the sweep is reported through `logger`.
  RunningCache(std::optional<Duration> default_expiration, Duration sweep_interval,
               base::Clock& clock, const log::Logger& logger);
  RunningCache(const RunningCache&) = delete;
  RunningCache& operator=(const RunningCache&) = delete;
  ~RunningCache();

  // Adds or replaces `key` with no expiry.
  void SetNoExpiration(const std::string& key, types::MessageExtend value);
  // Adds or replaces `key` with the default expiry.
  void SetDefault(const std::string& key, types::MessageExtend value);
  // Adds or replaces `key`, expiring `ttl` from now (never when `ttl` is not positive).
  void Set(const std::string& key, types::MessageExtend value, Duration ttl);

  // The live (not expired) value under `key`.
  std::optional<types::MessageExtend> Get(const std::string& key);
  void Delete(const std::string& key);
  // Entries held, including expired ones the sweep has not removed yet.
  std::size_t ItemCount();
  // Copies of the live entries, in key order.
  std::vector<Entry> Snapshot();
  // Removes every expired entry; what the sweep thread runs.
  void DeleteExpired();

  // Ends the sweep thread and waits for it. Idempotent.
  void Stop();

 private:
  struct Item {
    types::MessageExtend value;
    std::optional<base::WallTime> expires;  // never when empty
    base::WallTime since;
  };

  base::Clock& clock_;
  const std::optional<Duration> default_expiration_;
  base::Mutex mu_;
  std::map<std::string, Item> items_ GUARDED_BY(mu_);
  // Last, so that it is stopped before the members it uses are destroyed.
  std::unique_ptr<base::PeriodicRunner> sweeper_;
};

}  // namespace oska::store
