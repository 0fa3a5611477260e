/*
 * Remembers which message ids were completed and the second each was recorded. The records live in
 * a key-value database under kCompletedPrefix and in two in-memory indexes: taken_ maps id to
 * time, and by_age_ orders (time, id) pairs so the oldest comes first. Load rebuilds the indexes
 * from the database, and Add writes to the database before updating memory. Every change ends in a
 * prune that drops, oldest first, entries older than max_age or beyond max_ids, from memory and
 * from the database. All index access holds mu_.
 */
#include "store/completed_ids.h"

#include <charconv>
#include <utility>
#include <vector>

namespace oska::store {
namespace {

std::string KeyOf(std::string_view msg_id) {
  std::string key(kCompletedPrefix);
  key.append(msg_id);
  return key;
}

}  // namespace

CompletedIds::CompletedIds(db::KeyValueDB& db, base::Clock& clock, CompletedLimits limits)
    : db_(db), clock_(clock), limits_(limits) {}

base::Result<std::unique_ptr<CompletedIds>> CompletedIds::Load(db::KeyValueDB& db,
                                                               base::Clock& clock,
                                                               CompletedLimits limits) {
  std::unique_ptr<CompletedIds> set(new CompletedIds(db, clock, limits));
  std::vector<std::pair<std::string, std::int64_t>> entries;
  std::vector<std::string> unreadable;
  base::Status walked =
      db.WalkRaw(kCompletedPrefix, [&](std::string_view key, std::string_view value) {
        std::string id(key.substr(kCompletedPrefix.size()));
        std::int64_t at = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), at);
        // A value counts only when it is an integer that fills the whole value; "12x" or an empty
        // value goes to unreadable.
        if (ec != std::errc() || end != value.data() + value.size()) {
          unreadable.push_back(std::move(id));
        } else {
          entries.emplace_back(std::move(id), at);
        }
        return base::Ok();
      });
  // A failed walk returns its error, and nothing is deleted or loaded.
  if (!walked.ok()) return walked.error();
  // Unreadable keys are deleted after the walk, not inside its callback, and a failed delete is
  // ignored.
  for (const auto& id : unreadable) (void)db.Delete(KeyOf(id));
  base::MutexLock lock(set->mu_);
  for (auto& [id, at] : entries) {
    set->taken_[id] = at;
    set->by_age_.emplace(at, std::move(id));
  }
  // Entries that aged out, or exceed max_ids, while the process was not running are pruned right
  // after loading.
  set->PruneLocked(set->NowSeconds());
  return set;
}

std::unique_ptr<CompletedIds> CompletedIds::Empty(db::KeyValueDB& db, base::Clock& clock,
                                                  CompletedLimits limits) {
  return std::unique_ptr<CompletedIds>(new CompletedIds(db, clock, limits));
}

// Compared as times, not as an age: the stored time is whatever the database holds, and
// now - at would overflow for one at the far end of the range.
std::int64_t CompletedIds::OldestKept(std::int64_t now) const {
  // With a max_age of 3600 and now at 10000, ids recorded at 6400 or later are kept.
  return now - limits_.max_age.count();
}

std::int64_t CompletedIds::NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

bool CompletedIds::Contains(std::string_view msg_id) {
  const std::int64_t now = NowSeconds();
  base::MutexLock lock(mu_);
  auto it = taken_.find(std::string(msg_id));
  if (it == taken_.end()) return false;
  // An id that aged out but has not been pruned yet already reads as absent.
  return it->second >= OldestKept(now);
}

base::Status CompletedIds::Add(std::string_view msg_id) {
  const std::int64_t now = NowSeconds();
  base::MutexLock lock(mu_);
  // The database is written first; if Put fails, the in-memory indexes stay as they were.
  if (auto s = db_.Put(KeyOf(msg_id), std::to_string(now)); !s.ok()) return s;
  std::string id(msg_id);
  if (auto it = taken_.find(id); it != taken_.end()) {
    // Re-adding an id removes its old (time, id) pair first, so by_age_ holds one pair per id.
    by_age_.erase({it->second, id});
    it->second = now;
  } else {
    taken_.emplace(id, now);
  }
  by_age_.emplace(now, std::move(id));
  PruneLocked(now);
  return base::Ok();
}

std::size_t CompletedIds::Size() {
  base::MutexLock lock(mu_);
  return taken_.size();
}

void CompletedIds::PruneLocked(std::int64_t now) {
  while (!by_age_.empty()) {
    const std::int64_t at = by_age_.begin()->first;
    // Stops at the oldest entry once it is young enough and the count is within max_ids. Otherwise
    // that entry goes; for example, with max_ids 2 and three fresh ids, the oldest one is
    // forgotten.
    if (at >= OldestKept(now) && taken_.size() <= limits_.max_ids) break;
    // The id is copied because ForgetLocked erases the pair that holds it.
    const std::string id = by_age_.begin()->second;
    ForgetLocked(id);
  }
}

void CompletedIds::ForgetLocked(const std::string& msg_id) {
  auto it = taken_.find(msg_id);
  // Unknown ids are ignored, so forgetting the same id twice changes nothing.
  if (it == taken_.end()) return;
  // A failed delete leaves an entry that the next start reads back and prunes again.
  (void)db_.Delete(KeyOf(msg_id));
  by_age_.erase({it->second, msg_id});
  taken_.erase(it);
}

}  // namespace oska::store
