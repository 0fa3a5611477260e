/*
 * Keeps task records in a mutex-guarded ordered map, each with an optional absolute expiry taken
 * from the injected clock. Readers compare the expiry with the clock's current time and skip stale
 * entries. A PeriodicRunner built in the constructor calls DeleteExpired to remove them; both use
 * the rule that an entry expires exactly at its deadline. Set keeps a key's first-insert time
 * across replacements.
 */
#include "store/cache.h"

#include <utility>

namespace oska::store {

RunningCache::RunningCache(std::optional<Duration> default_expiration, Duration sweep_interval,
                           base::Clock& clock, const log::Logger& logger)
    : clock_(clock), default_expiration_(default_expiration) {
  // A zero or negative interval leaves sweeper_ null, so expired entries stay in the map until
  // deleted, and Stop does nothing.
  if (sweep_interval <= Duration::zero()) return;
  base::PeriodicOptions options;
  // The first sweep comes one interval after construction, not at once.
  options.initial_delay = sweep_interval;
  options.interval = sweep_interval;
  sweeper_ = std::make_unique<base::PeriodicRunner>(
      clock_, base::Context::Background(), options, [this] { DeleteExpired(); },
      [logger](const std::string& what, const std::string& stack) {
        logger.Errorf("panic during runningCacheSweep recover:{},stackTrace:{}", what, stack);
      });
}

RunningCache::~RunningCache() { Stop(); }

void RunningCache::Stop() {
  if (sweeper_) sweeper_->Stop();
}

void RunningCache::Set(const std::string& key, types::MessageExtend value, Duration ttl) {
  const base::WallTime now = clock_.Now();
  std::optional<base::WallTime> expires;
  if (ttl > Duration::zero()) {
    // A ttl of 5s at time T gives a deadline of T+5s; the time is read before the lock is taken.
    expires = now + std::chrono::duration_cast<base::WallTime::duration>(ttl);
  }
  base::MutexLock lock(mu_);
  auto it = items_.find(key);
  // A replaced key keeps its original since; for example, a key set at 10 and replaced at 20 still
  // reports 10.
  const base::WallTime since = it == items_.end() ? now : it->second.since;
  items_.insert_or_assign(key, Item{std::move(value), expires, since});
}

void RunningCache::SetNoExpiration(const std::string& key, types::MessageExtend value) {
  Set(key, std::move(value), Duration::zero());
}

void RunningCache::SetDefault(const std::string& key, types::MessageExtend value) {
  Set(key, std::move(value), default_expiration_.value_or(Duration::zero()));
}

std::optional<types::MessageExtend> RunningCache::Get(const std::string& key) {
  const base::WallTime now = clock_.Now();
  base::MutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // An entry whose deadline equals now already counts as expired, the same rule DeleteExpired and
  // Snapshot apply.
  if (it->second.expires && *it->second.expires <= now) return std::nullopt;
  return it->second.value;
}

void RunningCache::Delete(const std::string& key) {
  base::MutexLock lock(mu_);
  items_.erase(key);
}

std::size_t RunningCache::ItemCount() {
  base::MutexLock lock(mu_);
  return items_.size();
}

std::vector<RunningCache::Entry> RunningCache::Snapshot() {
  const base::WallTime now = clock_.Now();
  base::MutexLock lock(mu_);
  std::vector<Entry> entries;
  for (const auto& [key, item] : items_) {
    if (item.expires && *item.expires <= now) continue;
    entries.push_back({key, item.value, item.since});
  }
  return entries;
}

void RunningCache::DeleteExpired() {
  const base::WallTime now = clock_.Now();
  base::MutexLock lock(mu_);
  std::erase_if(items_, [now](const auto& entry) {
    return entry.second.expires && *entry.second.expires <= now;
  });
}

}  // namespace oska::store
