// CompletedIds: the message IDs of the tasks this agent has taken on, remembered after their
// records have left the store. A task's record is the only thing the duplicate check knows of
// it, and the last acknowledgement of its result (or its last retry) deletes that record; a
// captured task publication sent again after that would otherwise run as a new task, as root.
// The payload has no time stamp or counter of its own, so the ID is all there is to go by.
//
// The set is persisted in the store under "oska_done_<id>" (value: the time it was taken on, in
// Unix seconds) and bounded twice: an entry older than the age limit is forgotten, and beyond the
// count limit the oldest entries go first. Replays older than the age limit are not recognised.
//
// Ownership: the store Service owns it; it refers to the Service's database, which outlives it.
// Thread-safety: every operation may be called from any thread; one lock guards the index.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "store/db/key_value_db.h"

namespace oska::store {

// "oska_done_": the keys of the set. No other record of the store starts with it.
inline constexpr std::string_view kCompletedPrefix = "oska_done_";

struct CompletedLimits {
  // A week covers every redelivery and restart the dispatcher itself makes (20 s passes, at most
  // three repeats) with a wide margin.
  std::chrono::seconds max_age = std::chrono::hours(24 * 7);
  // About 10 MB of index at most, and more tasks than a host gets in a week.
  std::size_t max_ids = 100'000;
};

class CompletedIds {
 public:
  // Reads the stored set; expired entries and those beyond the count limit are deleted.
  static base::Result<std::unique_ptr<CompletedIds>> Load(db::KeyValueDB& db, base::Clock& clock,
                                                          CompletedLimits limits = {});
  // An empty set over `db`, for when the stored one cannot be read.
  static std::unique_ptr<CompletedIds> Empty(db::KeyValueDB& db, base::Clock& clock,
                                             CompletedLimits limits = {});

  CompletedIds(const CompletedIds&) = delete;
  CompletedIds& operator=(const CompletedIds&) = delete;

  // True when `msg_id` was taken on within the age limit.
  bool Contains(std::string_view msg_id);
  // Remembers `msg_id` as taken on now (again: its time is renewed), persisting it first.
  base::Status Add(std::string_view msg_id);
  std::size_t Size();

 private:
  CompletedIds(db::KeyValueDB& db, base::Clock& clock, CompletedLimits limits);

  std::int64_t NowSeconds();
  // The earliest time, in Unix seconds, of an entry still remembered at `now`.
  std::int64_t OldestKept(std::int64_t now) const;
  // Forgets expired entries and the oldest beyond the count limit, in the index and the store.
  void PruneLocked(std::int64_t now) REQUIRES(mu_);
  void ForgetLocked(const std::string& msg_id) REQUIRES(mu_);

  db::KeyValueDB& db_;
  base::Clock& clock_;
  const CompletedLimits limits_;
  base::Mutex mu_;
  std::unordered_map<std::string, std::int64_t> taken_ GUARDED_BY(mu_);
  std::set<std::pair<std::int64_t, std::string>> by_age_ GUARDED_BY(mu_);
};

}  // namespace oska::store
