#include "store/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/private_dir.h"

namespace oska::store {

std::string EventKey(std::string_view msg_id) { return fmt::format("oska_event_{}", msg_id); }

std::string MemberKey(std::string_view msg_id, std::string_view seq) {
  return fmt::format("oska_member_{}_{}", msg_id, seq);
}

std::string MemberPrefix(std::string_view msg_id) { return fmt::format("oska_member_{}_", msg_id); }

bool IsMemberKeyOf(std::string_view key, std::string_view prefix) {
  if (key.size() <= prefix.size() || !key.starts_with(prefix)) return false;
  const std::string_view seq = key.substr(prefix.size());
  return std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::shared_ptr<Service>> Service::RegisterCacheMust(
    std::optional<Duration> default_expiration, Duration sweep_interval, const std::string& dir,
    const log::Logger& logger, base::Clock& clock, const db::OpenOptions& open_options) {
  auto cache = std::make_unique<RunningCache>(default_expiration, sweep_interval, clock, logger);
  // Task records hold decrypted bodies: scripts, parameters, environment, passwords. LevelDB
  // creates its files 0644, so the directories keep everyone else out.
  const std::string db_dir = fmt::format("{}/{}", dir, kDBName);
  for (const std::string& d : {dir, db_dir}) {
    if (auto st = base::MakePrivateDir(d); !st.ok()) {
      logger.Errorf("open db err:{}", st.error());
      return st.error();
    }
  }
  auto database = db::Open(db_dir, logger, open_options);
  if (!database.ok()) return database.error();
  return std::make_shared<Service>(std::move(cache), std::move(database).value(), logger, clock);
}

Service::Service(std::unique_ptr<RunningCache> cache, std::unique_ptr<db::KeyValueDB> db,
                 log::Logger logger, base::Clock& clock)
    : cache_(std::move(cache)), db_(std::move(db)), agentLog_(std::move(logger)) {
  auto completed = CompletedIds::Load(*db_, clock);
  if (completed.ok()) {
    completed_ = std::move(completed).value();
    return;
  }
  // The store itself works; without the old set only replays of older tasks go unnoticed.
  agentLog_.Errorf("completed task IDs not read: {}", completed.error());
  completed_ = CompletedIds::Empty(*db_, clock);
}

Service::~Service() { (void)Release(); }

std::optional<types::MessageExtend> Service::Get(std::int64_t, std::string_view msg_id) {
  return cache_->Get(EventKey(msg_id));
}

base::Status Service::SetNoExpiration(std::int64_t, std::string_view msg_id,
                                      const types::MessageExtend& record) {
  const std::string key = EventKey(msg_id);
  base::Status put = db_->Put(key, types::Marshal(record));
  if (!put.ok()) {
    agentLog_.WithField("messageId", msg_id).Errorf("db put err:{}", put.error());
    return put;
  }
  cache_->SetNoExpiration(key, record);
  return base::Ok();
}

base::Result<types::MessageExtend> Service::LoadMsgFromDB(std::int64_t, std::string_view msg_id) {
  auto value = db_->Get(EventKey(msg_id));
  if (!value.ok()) return value.error();
  if (value->empty()) return base::Error("not find records");
  return types::UnmarshalMessageExtend(*value);
}

void Service::Delete(std::int64_t, std::string_view msg_id) {
  const std::string key = EventKey(msg_id);
  cache_->Delete(key);
  (void)db_->Delete(key);
}

void Service::DeleteRunCache(const types::MessageExtend& record) {
  cache_->Delete(EventKey(record.MsgKey));
}

namespace {

// Whether `keys` are those of shards of the message with key prefix `prefix`, and at least one.
bool AllUnder(const std::vector<std::string>& keys, std::string_view prefix) {
  return !keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
    return IsMemberKeyOf(k, prefix);
  });
}

// The stored keys of the shards under `prefix`, those of longer message IDs left out.
base::Result<std::vector<std::string>> StoredMemberKeys(db::KeyValueDB& db,
                                                        std::string_view prefix) {
  std::vector<std::string> keys;
  auto status = db.WalkRaw(prefix, [&](std::string_view key, std::string_view) {
    if (IsMemberKeyOf(key, prefix)) keys.emplace_back(key);
    return base::Ok();
  });
  if (!status.ok()) return status.error();
  return keys;
}

// Whether the task record stored for `msg_id` is a result (state 2 or 3). An unreadable record
// is not: it stays for the dispatcher's own passes to judge.
bool StoredAsResult(db::KeyValueDB& db, std::string_view msg_id) {
  auto value = db.Get(EventKey(msg_id));
  if (!value.ok() || value->empty()) return false;
  auto record = types::UnmarshalMessageExtend(*value);
  return record.ok() && (record->State == types::MSG_SENDING_RESULT_OK ||
                         record->State == types::MSG_SENDING_RESULT_FAILED);
}

// Whether any of `keys` is still stored, newest first: acknowledgements come mostly in order,
// so the last shards are the ones most likely left.
base::Result<bool> AnyStored(db::KeyValueDB& db, const std::vector<std::string>& keys) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    auto present = db.Has(*it);
    if (!present.ok()) return present.error();
    if (*present) return true;
  }
  return false;
}

}  // namespace

bool Service::DeleteMember(std::int64_t msg_type, std::string_view msg_id, std::string_view seq) {
  const log::Logger logger = agentLog_.WithField("messageId", msg_id);
  const std::string prefix = MemberPrefix(msg_id);
  const std::string member = MemberKey(msg_id, seq);
  base::MutexLock lock(members_mu_);
  // Every shard names the keys of all shards of its result; whether any is left is then a
  // lookup of each, where a walk of the prefix would step over every shard acknowledged before
  // this one. An unreadable key counts as present: the removal below is what matters, and it
  // is done.
  auto stored = db_->Get(member);
  const bool present = !stored.ok() || !stored->empty();
  std::vector<std::string> others;
  if (stored.ok() && present) {
    if (auto record = types::UnmarshalMessageExtend(*stored); record.ok()) {
      others = std::move(record->Lable);
    }
  }
  stored = std::string();  // a shard is up to a megabyte and a half
  const bool named_all = AllUnder(others, prefix);
  std::erase(others, member);
  (void)db_->Delete(member);
  logger.Debugf("[REVIVE ACK] success remove memberID:{}", member);

  // Nothing removed, nothing to finish: the task may be queued or running again.
  if (!present) return false;
  base::Result<bool> left = false;
  if (named_all) {
    left = AnyStored(*db_, others);
  } else if (auto keys = StoredMemberKeys(*db_, prefix); keys.ok()) {
    left = !keys->empty();
  } else {
    left = keys.error();
  }
  if (!left.ok()) {
    logger.Errorf("{}", left.error());
    return false;
  }
  if (*left) return false;
  if (!StoredAsResult(*db_, msg_id)) return false;
  Delete(msg_type, msg_id);
  logger.Debugf("[REVIVE ACK] success remove msgID:{}", EventKey(msg_id));
  return true;
}

base::Result<bool> Service::PutIfPresent(std::string_view key, const types::MessageExtend& record) {
  // Encoded before the lock: a shard is large, and acknowledgements wait on this lock.
  const std::string value = types::Marshal(record);
  base::MutexLock lock(members_mu_);
  auto present = db_->Has(key);
  if (!present.ok()) return present.error();
  if (!*present) return false;
  if (auto s = db_->Put(key, value); !s.ok()) return s.error();
  return true;
}

base::Result<bool> Service::SetNoExpirationIfPresent(std::int64_t msg_type, std::string_view msg_id,
                                                     const types::MessageExtend& record) {
  base::MutexLock lock(members_mu_);
  auto present = db_->Has(EventKey(msg_id));
  if (!present.ok()) return present.error();
  if (!*present) return false;
  if (auto s = SetNoExpiration(msg_type, msg_id, record); !s.ok()) return s.error();
  return true;
}

std::size_t Service::Size() { return cache_->ItemCount(); }

base::Status Service::Put(std::string_view key, const types::MessageExtend& record) {
  return db_->Put(key, types::Marshal(record));
}

base::Status Service::BatchSaveMembers(const std::vector<types::MessageExtend>& members) {
  return db_->BatchSaveMembers(members);
}

base::Result<std::vector<std::string>> Service::MemberKeys(const types::MessageExtend& record) {
  // A walk of the prefix reads the table block of every shard it passes.
  const std::string prefix = MemberPrefix(record.MsgKey);
  if (AllUnder(record.Lable, prefix)) return record.Lable;
  return StoredMemberKeys(*db_, prefix);
}

base::Result<std::optional<types::MessageExtend>> Service::LoadMember(std::string_view key) {
  auto value = db_->Get(key);
  if (!value.ok()) return value.error();
  if (value->empty()) return std::optional<types::MessageExtend>();
  auto record = types::UnmarshalMessageExtend(*value);
  if (!record.ok()) return record.error();
  return std::optional<types::MessageExtend>(std::move(record).value());
}

base::Result<std::map<std::string, types::MessageExtend>> Service::BatchGetByPrefix(
    std::string_view prefix) {
  return db_->BatchGetByPrefix(prefix);
}

base::Status Service::BatchDeleteByPrefix(std::string_view prefix) {
  return db_->BatchDeleteByPrefix(prefix);
}

base::Status Service::DeleteMembers(std::string_view msg_id) {
  auto keys = StoredMemberKeys(*db_, MemberPrefix(msg_id));
  if (!keys.ok()) return keys.error();
  for (const auto& key : *keys) {
    if (auto s = db_->Delete(key); !s.ok()) return s;
  }
  return base::Ok();
}

base::Status Service::Iterator(const db::IteratorFunc& fn) { return db_->Iterator(fn); }

base::Status Service::Release() {
  cache_->Stop();
  return db_->Close();
}

}  // namespace oska::store
