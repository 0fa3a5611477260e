// LeveLDB: KeyValueDB on an embedded LevelDB database, and Open, which finds, recovers or
// creates the database directory.
//
// Opening never trades stored records for an empty database: an existing directory is opened
// without creating anything; when LevelDB reports it corrupted (a damaged MANIFEST, a missing
// CURRENT beside table files) its table of contents is rebuilt from the table and log files in
// place, and the rebuilt database is opened. Only a directory that holds no database files yet
// is created afresh.
//
// Ownership: the caller owns the returned database. Close() waits for operations in progress and
// releases the files (and the directory lock); the destructor closes too.
// Thread-safety: all operations may run concurrently; LevelDB serialises the writers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "log/logger.h"
#include "store/db/key_value_db.h"

namespace leveldb {
class Cache;
class DB;
class Env;
class FilterPolicy;
}  // namespace leveldb

namespace oska::store::db {

struct OpenOptions {
  // The file-system layer LevelDB works through; the default one when null. Must outlive the
  // database. Tables on the real file system are read with pread, not mapped (read_env.h).
  leveldb::Env* env = nullptr;
};

// Opens (recovering or creating it if need be) the database in directory `dir`. Failures are
// logged as "open db err:%v" and returned.
base::Result<std::unique_ptr<KeyValueDB>> Open(const std::string& dir, const log::Logger& logger,
                                               const OpenOptions& options = {});

class LeveLDB final : public KeyValueDB {
 public:
  ~LeveLDB() override;
  LeveLDB(const LeveLDB&) = delete;
  LeveLDB& operator=(const LeveLDB&) = delete;

  base::Status BatchDeleteByPrefix(std::string_view prefix) override;
  base::Result<std::map<std::string, types::MessageExtend>> BatchGetByPrefix(
      std::string_view prefix) override;
  base::Status BatchSaveMembers(const std::vector<types::MessageExtend>& members) override;
  base::Status Close() override;
  base::Status Delete(std::string_view key) override;
  base::Result<std::string> Get(std::string_view key) override;
  base::Result<bool> Has(std::string_view key) override;
  base::Result<bool> HasPrefix(std::string_view prefix) override;
  base::Status Iterator(const IteratorFunc& fn) override;
  base::Status Put(std::string_view key, std::string_view value) override;
  base::Status WalkRaw(std::string_view prefix, const RawIteratorFunc& fn) override;

 private:
  friend base::Result<std::unique_ptr<KeyValueDB>> Open(const std::string&, const log::Logger&,
                                                        const OpenOptions&);
  class Use;

  LeveLDB(std::unique_ptr<leveldb::DB> db, std::unique_ptr<leveldb::Env> env,
          std::unique_ptr<leveldb::Cache> block_cache,
          std::unique_ptr<const leveldb::FilterPolicy> filter, log::Logger logger);

  // Walks the keys under `prefix`, calling `fn` with each raw key and value; an error from `fn`
  // ends the walk. Returns the iteration's own error, logged as "db iterator err:%v", or fn's.
  base::Status Walk(leveldb::DB* db, std::string_view prefix,
                    const std::function<base::Status(std::string_view, std::string_view)>& fn);
  // Decodes a stored value; an undecodable one is logged as "db unmarshal err:%v".
  std::optional<types::MessageExtend> Decode(std::string_view key, std::string_view value);

  // Declared before db_ so that they are destroyed after it: db_ refers to them.
  std::unique_ptr<leveldb::Env> env_;
  std::unique_ptr<leveldb::Cache> block_cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  base::Mutex mu_;
  base::CondVar idle_;
  // The open database; null once closed. Operations borrow it through Use, and Close waits until
  // no borrower is left before deleting it.
  std::unique_ptr<leveldb::DB> db_ GUARDED_BY(mu_);
  int borrowers_ GUARDED_BY(mu_) = 0;
  log::Logger agentLog_;
};

}  // namespace oska::store::db
