// Service: the message store as the dispatcher sees it, the running cache in front of the
// database. Task records live under "oska_event_<id>", result shards under
// "oska_member_<id>_<seq>".
//
// Ownership: the dispatcher owns the only Service of the process (shared with the tasks it
// starts). Release() stops the cache sweep and closes the database; the destructor releases too.
// Thread-safety: every operation may be called from any thread. The cache and the database lock
// themselves, and sequences that must be atomic as a whole (check, then insert) are the caller's
// to guard. One exception: DeleteMember and the write-backs of delivery (PutIfPresent,
// SetNoExpirationIfPresent) share one lock here, so that a write-back never brings back a shard
// or a task that an acknowledgement has just removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "store/cache.h"
#include "store/completed_ids.h"
#include "store/db/key_value_db.h"
#include "store/db/leveldb.h"
#include "types/message.h"

namespace oska::store {

// The database directory inside db.path.
inline constexpr std::string_view kDBName = "oska.db";

// "oska_event_<id>": the key of a task record, also its running-cache key.
std::string EventKey(std::string_view msg_id);
// "oska_member_<id>_<seq>": the key of one result shard.
std::string MemberKey(std::string_view msg_id, std::string_view seq);
// "oska_member_<id>_": the prefix of the shards of one message. The separator matters: without
// it the shards of message 123 would also be those of message 12. It is not enough on its own:
// the shards of message "a_1" start with the prefix of message "a" too.
std::string MemberPrefix(std::string_view msg_id);
// Whether `key` is the key of a shard of the message whose prefix is `prefix`: what follows the
// prefix is the decimal sequence number and nothing else.
bool IsMemberKeyOf(std::string_view key, std::string_view prefix);

class Service {
 public:
  using Duration = std::chrono::nanoseconds;

  // Makes the running cache (expiry and sweep as RunningCache takes them), then opens the
  // database "<dir>/oska.db". `clock` drives the cache and must outlive the Service.
  static base::Result<std::shared_ptr<Service>> RegisterCacheMust(
      std::optional<Duration> default_expiration, Duration sweep_interval, const std::string& dir,
      const log::Logger& logger, base::Clock& clock = base::SystemClock(),
      const db::OpenOptions& open_options = {});

  // `clock` dates the completed-ID set and must outlive the Service.
  Service(std::unique_ptr<RunningCache> cache, std::unique_ptr<db::KeyValueDB> db,
          log::Logger logger, base::Clock& clock = base::SystemClock());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // The running-cache entry of the task (the cache only).
  std::optional<types::MessageExtend> Get(std::int64_t msg_type, std::string_view msg_id);
  // Persists the task record, then caches it without expiry; on a failed write the cache is
  // left as it was.
  base::Status SetNoExpiration(std::int64_t msg_type, std::string_view msg_id,
                               const types::MessageExtend& record);
  // The stored task record (the database only); "not find records" when there is none.
  base::Result<types::MessageExtend> LoadMsgFromDB(std::int64_t msg_type, std::string_view msg_id);
  // Removes the task from cache and database; a database error is ignored.
  void Delete(std::int64_t msg_type, std::string_view msg_id);
  // Removes the task from the cache only.
  void DeleteRunCache(const types::MessageExtend& record);
  // Removes one shard and, when it was the message's last, the task, but only a task whose
  // result is the one stored (state 2 or 3): a task queued or running again keeps its record.
  // Whether shards are left is asked of the keys the shard names (its Lable), or of the
  // message's shards when it names none. True when this call removed the last stored shard and
  // the task; an acknowledgement of a shard not stored (repeated, or of an earlier run) removes
  // nothing and answers false.
  bool DeleteMember(std::int64_t msg_type, std::string_view msg_id, std::string_view seq);
  // Persists `record` under `key` only while `key` is still stored; false when it was gone.
  base::Result<bool> PutIfPresent(std::string_view key, const types::MessageExtend& record);
  // SetNoExpiration, but only while the task record is still stored; false (and the cache left
  // as it was) when it was gone.
  base::Result<bool> SetNoExpirationIfPresent(std::int64_t msg_type, std::string_view msg_id,
                                              const types::MessageExtend& record);
  // Entries in the running cache.
  std::size_t Size();
  // Persists `record` under `key`; the cache is not touched.
  base::Status Put(std::string_view key, const types::MessageExtend& record);

  base::Status BatchSaveMembers(const std::vector<types::MessageExtend>& members);
  // The keys of the shards of the result that `record` (a shard, or the task record written
  // from the last one) belongs to: those it names (its Lable), or, when it names none, those
  // stored under its message's prefix. Some may be gone already: LoadMember tells.
  base::Result<std::vector<std::string>> MemberKeys(const types::MessageExtend& record);
  // The shard stored under `key`; nullopt once it is gone (acknowledged meanwhile).
  base::Result<std::optional<types::MessageExtend>> LoadMember(std::string_view key);
  base::Result<std::map<std::string, types::MessageExtend>> BatchGetByPrefix(
      std::string_view prefix);
  base::Status BatchDeleteByPrefix(std::string_view prefix);
  // Removes the stored shards of message `msg_id`, and only those (IsMemberKeyOf).
  base::Status DeleteMembers(std::string_view msg_id);
  // Walks every stored task record in key order.
  base::Status Iterator(const db::IteratorFunc& fn);

  // Stops the cache sweep and closes the database. Idempotent.
  base::Status Release();

  // The IDs of tasks taken on, kept after their records are gone (replays).
  CompletedIds& Completed() { return *completed_; }
  RunningCache& Cache() { return *cache_; }
  db::KeyValueDB& DB() { return *db_; }

 private:
  std::unique_ptr<RunningCache> cache_;
  std::unique_ptr<db::KeyValueDB> db_;
  std::unique_ptr<CompletedIds> completed_;
  log::Logger agentLog_;
  // Orders the removal of acknowledged shards and tasks against the write-backs that would
  // otherwise recreate them.
  base::Mutex members_mu_;
};

}  // namespace oska::store
