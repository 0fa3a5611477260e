#include "store/db/leveldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/posix.h"
#include "store/db/read_env.h"

namespace oska::store::db {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxOpenFiles = 8;
constexpr std::size_t kBlockCacheBytes = 2 * 1024 * 1024;
// A few result shards (each up to about a megabyte and a half of JSON): storing a large result
// then switches memtables seldom enough that its writes do not wait for the flush of the one
// before, while two full memtables stay small beside the result. The memtable only holds what
// was written, so an idle agent pays nothing for the headroom.
constexpr std::size_t kWriteBufferBytes = 8 * 1024 * 1024;
constexpr int kBloomBitsPerKey = 10;

base::Error FromStatus(const leveldb::Status& s) { return base::Error(s.ToString()); }

base::Error ClosedError() { return base::Error("leveldb: closed"); }

leveldb::Slice ToSlice(std::string_view v) { return leveldb::Slice(v.data(), v.size()); }
std::string_view ToView(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// True when `dir` holds any file a LevelDB database is made of. The info log ("LOG") and the
// lock file do not count: an open that failed early may leave them in a directory that has no
// database yet.
bool HasDatabaseFiles(leveldb::Env* env, const std::string& dir) {
  std::vector<std::string> names;
  if (!env->GetChildren(dir, &names).ok()) return false;
  for (const auto& name : names) {
    if (name == "CURRENT" || name.rfind("MANIFEST-", 0) == 0 || EndsWith(name, ".ldb") ||
        EndsWith(name, ".sst") || EndsWith(name, ".log")) {
      return true;
    }
  }
  return false;
}

base::Result<std::unique_ptr<leveldb::DB>> OpenWith(const leveldb::Options& options,
                                                    const std::string& dir) {
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (!s.ok()) return FromStatus(s);
  return std::unique_ptr<leveldb::DB>(raw);
}

// Opens the database in `dir` without ever replacing existing records by an empty database.
base::Result<std::unique_ptr<leveldb::DB>> OpenOrRecover(leveldb::Options options,
                                                         const std::string& dir,
                                                         const log::Logger& logger) {
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (ec) return base::Error(fmt::format("{}: {}", dir, ec.message()));
  if (!exists) {
    const fs::path parent = fs::path(dir).parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return base::Error(fmt::format("{}: {}", parent.string(), ec.message()));
    }
  }
  if (!exists || !HasDatabaseFiles(options.env, dir)) {
    options.create_if_missing = true;
    return OpenWith(options, dir);
  }

  options.create_if_missing = false;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (s.ok()) return std::unique_ptr<leveldb::DB>(raw);
  // With files present, a missing CURRENT means a lost table of contents, not a new database.
  const bool lost_current = s.IsInvalidArgument() && !options.env->FileExists(dir + "/CURRENT");
  if (!s.IsCorruption() && !lost_current) return FromStatus(s);

  logger.Warnf("db corrupted, recovering: {}", s.ToString());
  leveldb::Options repair_options;
  repair_options.env = options.env;
  leveldb::Status repaired = leveldb::RepairDB(dir, repair_options);
  if (!repaired.ok()) {
    return base::Error(fmt::format("{}; recovery failed: {}", s.ToString(), repaired.ToString()),
                       FromStatus(repaired));
  }
  return OpenWith(options, dir);
}

}  // namespace

// Borrows the open database for one operation; get() is null once the database is closed.
class LeveLDB::Use {
 public:
  explicit Use(LeveLDB& owner) : owner_(owner) {
    base::MutexLock lock(owner_.mu_);
    db_ = owner_.db_.get();
    if (db_ != nullptr) ++owner_.borrowers_;
  }
  ~Use() {
    if (db_ == nullptr) return;
    base::MutexLock lock(owner_.mu_);
    if (--owner_.borrowers_ == 0) owner_.idle_.SignalAll();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  leveldb::DB* get() const { return db_; }

 private:
  LeveLDB& owner_;
  leveldb::DB* db_ = nullptr;
};

base::Result<std::unique_ptr<KeyValueDB>> Open(const std::string& dir, const log::Logger& logger,
                                               const OpenOptions& open_options) {
  auto block_cache = std::unique_ptr<leveldb::Cache>(leveldb::NewLRUCache(kBlockCacheBytes));
  auto filter =
      std::unique_ptr<const leveldb::FilterPolicy>(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey));
  auto env = NewPreadEnv(open_options.env != nullptr ? open_options.env : leveldb::Env::Default());
  leveldb::Options options;
  options.env = env.get();
  // LevelDB raises this to its own floor; asking for the least keeps the table cache small.
  options.max_open_files = kMaxOpenFiles;
  options.block_cache = block_cache.get();
  options.write_buffer_size = kWriteBufferBytes;
  options.filter_policy = filter.get();
  // Records live for minutes, and most of a large one is ciphertext that does not compress;
  // compressing every block on flush and compaction only costs the delivery time. Tables
  // written with compression by an earlier version still read as before.
  options.compression = leveldb::kNoCompression;

  base::Result<std::unique_ptr<leveldb::DB>> opened = base::Error("open failed");
  try {
    opened = OpenOrRecover(options, dir, logger);
  } catch (const std::exception& e) {
    opened = base::Error(e.what());
  }
  if (!opened.ok()) {
    logger.Errorf("open db err:{}", opened.error());
    return opened.error();
  }
  // Task records hold what the server sent, credentials among them (a mirror's rsync
  // password): only the agent may enter the store, whatever modes LevelDB gives its files.
  if (::chmod(dir.c_str(), 0700) != 0) {
    logger.Warnf("restrict {}: {}", dir, base::ErrnoText(errno));
  }
  return std::unique_ptr<KeyValueDB>(new LeveLDB(std::move(opened).value(), std::move(env),
                                                 std::move(block_cache), std::move(filter),
                                                 logger));
}

LeveLDB::LeveLDB(std::unique_ptr<leveldb::DB> db, std::unique_ptr<leveldb::Env> env,
                 std::unique_ptr<leveldb::Cache> block_cache,
                 std::unique_ptr<const leveldb::FilterPolicy> filter, log::Logger logger)
    : env_(std::move(env)),
      block_cache_(std::move(block_cache)),
      filter_(std::move(filter)),
      db_(std::move(db)),
      agentLog_(std::move(logger)) {}

LeveLDB::~LeveLDB() { (void)Close(); }

base::Status LeveLDB::Close() {
  std::unique_ptr<leveldb::DB> db;
  {
    base::MutexLock lock(mu_);
    db = std::move(db_);
    while (borrowers_ > 0) idle_.Wait(mu_);
  }
  // Deleting the database flushes nothing (writes are in its log already) and frees the lock.
  db.reset();
  return base::Ok();
}

base::Status LeveLDB::Walk(
    leveldb::DB* db, std::string_view prefix,
    const std::function<base::Status(std::string_view, std::string_view)>& fn) {
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  // Every key with the prefix sorts at or after it, and they form one unbroken run, so the walk
  // needs no upper bound and also works for prefixes ending in 0xFF bytes.
  for (it->Seek(ToSlice(prefix)); it->Valid(); it->Next()) {
    std::string_view key = ToView(it->key());
    if (key.substr(0, prefix.size()) != prefix) break;
    base::Status s = fn(key, ToView(it->value()));
    if (!s.ok()) return s;
  }
  if (!it->status().ok()) {
    base::Error err = FromStatus(it->status());
    agentLog_.Errorf("db iterator err:{}", err);
    return err;
  }
  return base::Ok();
}

std::optional<types::MessageExtend> LeveLDB::Decode(std::string_view key, std::string_view value) {
  auto record = types::UnmarshalMessageExtend(value);
  if (!record.ok()) {
    agentLog_.WithField("key", key).Errorf("db unmarshal err:{}", record.error());
    return std::nullopt;
  }
  return std::move(record).value();
}

base::Status LeveLDB::Iterator(const IteratorFunc& fn) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  return Walk(use.get(), kEventPrefix, [&](std::string_view key, std::string_view value) {
    auto record = Decode(key, value);
    if (!record) return base::Ok();
    return fn(std::string(key), *record);
  });
}

base::Status LeveLDB::WalkRaw(std::string_view prefix, const RawIteratorFunc& fn) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  return Walk(use.get(), prefix, fn);
}

base::Result<std::map<std::string, types::MessageExtend>> LeveLDB::BatchGetByPrefix(
    std::string_view prefix) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  std::map<std::string, types::MessageExtend> out;
  base::Status s = Walk(use.get(), prefix, [&](std::string_view key, std::string_view value) {
    if (auto record = Decode(key, value)) out.emplace(std::string(key), std::move(*record));
    return base::Ok();
  });
  if (!s.ok()) return s.error();
  return out;
}

base::Status LeveLDB::BatchDeleteByPrefix(std::string_view prefix) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  leveldb::WriteBatch batch;
  base::Status s = Walk(use.get(), prefix, [&](std::string_view key, std::string_view) {
    batch.Delete(ToSlice(key));
    return base::Ok();
  });
  if (!s.ok()) return s;
  leveldb::Status w = use.get()->Write(leveldb::WriteOptions(), &batch);
  if (!w.ok()) return FromStatus(w);
  return base::Ok();
}

base::Status LeveLDB::BatchSaveMembers(const std::vector<types::MessageExtend>& members) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  // One batch is one atomic write: either every shard of the result is stored or none is.
  leveldb::WriteBatch batch;
  for (const auto& member : members) {
    if (member.MemberKey.empty()) {
      return base::Error(fmt::format("empty member key in shard of message {}", member.MsgKey));
    }
    batch.Put(ToSlice(member.MemberKey), ToSlice(types::Marshal(member)));
  }
  leveldb::Status w = use.get()->Write(leveldb::WriteOptions(), &batch);
  if (!w.ok()) return FromStatus(w);
  return base::Ok();
}

base::Status LeveLDB::Delete(std::string_view key) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  leveldb::Status s = use.get()->Delete(leveldb::WriteOptions(), ToSlice(key));
  if (!s.ok()) return FromStatus(s);
  return base::Ok();
}

base::Result<std::string> LeveLDB::Get(std::string_view key) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  std::string value;
  leveldb::Status s = use.get()->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  if (s.IsNotFound()) return std::string();
  if (!s.ok()) return FromStatus(s);
  return value;
}

base::Result<bool> LeveLDB::Has(std::string_view key) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  // A point lookup: the bloom filters pass over every table that lacks the key, and only the
  // one that holds it is read. A seek would read a block of every table, and step over each
  // deleted key after it, reading a shard's block for each; a copy of one value costs less.
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::string value;
  leveldb::Status s = use.get()->Get(options, ToSlice(key), &value);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return FromStatus(s);
  return true;
}

base::Result<bool> LeveLDB::HasPrefix(std::string_view prefix) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  std::unique_ptr<leveldb::Iterator> it(use.get()->NewIterator(leveldb::ReadOptions()));
  it->Seek(ToSlice(prefix));
  const bool found = it->Valid() && ToView(it->key()).substr(0, prefix.size()) == prefix;
  if (!it->status().ok()) {
    base::Error err = FromStatus(it->status());
    agentLog_.Errorf("db iterator err:{}", err);
    return err;
  }
  return found;
}

base::Status LeveLDB::Put(std::string_view key, std::string_view value) {
  Use use(*this);
  if (use.get() == nullptr) return ClosedError();
  leveldb::Status s = use.get()->Put(leveldb::WriteOptions(), ToSlice(key), ToSlice(value));
  if (!s.ok()) return FromStatus(s);
  return base::Ok();
}

}  // namespace oska::store::db
