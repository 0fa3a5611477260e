// KeyValueDB: the ordered key-value database behind the message store. Values are the JSON form
// of types::MessageExtend (task records and result shards); keys are plain texts.
//
// Prefix walks (Iterator, BatchGetByPrefix, BatchDeleteByPrefix) visit every key that starts with
// the prefix, in ascending byte order. A value that does not decode is logged and skipped; it
// never stops a walk.
//
// Ownership: the opener owns the database; Close() ends it, later calls return an error.
// Thread-safety: every operation may be called from any thread at the same time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/message.h"

namespace oska::store::db {

// Called for each decoded record of a walk; an error ends the walk and is returned from it.
using IteratorFunc =
    std::function<base::Status(const std::string& key, const types::MessageExtend& value)>;
// Called for each raw key and value of a walk that does not decode records.
using RawIteratorFunc = std::function<base::Status(std::string_view key, std::string_view value)>;

// The task records are the keys under this prefix.
inline constexpr std::string_view kEventPrefix = "oska_event";

class KeyValueDB {
 public:
  virtual ~KeyValueDB() = default;

  // Deletes every key with `prefix` in one write; nothing is deleted when the walk fails.
  virtual base::Status BatchDeleteByPrefix(std::string_view prefix) = 0;
  // Every decodable record whose key starts with `prefix`.
  virtual base::Result<std::map<std::string, types::MessageExtend>> BatchGetByPrefix(
      std::string_view prefix) = 0;
  // Writes each record under its MemberKey, all or none of them.
  virtual base::Status BatchSaveMembers(const std::vector<types::MessageExtend>& members) = 0;
  virtual base::Status Close() = 0;
  virtual base::Status Delete(std::string_view key) = 0;
  // A missing key gives empty bytes and no error.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  virtual base::Result<bool> Has(std::string_view key) = 0;
  // Whether any key starts with `prefix`. No value is copied or decoded, but the seek steps over
  // every deleted key it meets, and reads the table block of each: for a message's remaining
  // shards, ask Has of their keys instead.
  virtual base::Result<bool> HasPrefix(std::string_view prefix) = 0;
  // Walks the task records (kEventPrefix). The callback must not Close this database.
  virtual base::Status Iterator(const IteratorFunc& fn) = 0;
  virtual base::Status Put(std::string_view key, std::string_view value) = 0;
  // Walks the raw keys and values under `prefix` (records of the store that are not JSON).
  virtual base::Status WalkRaw(std::string_view prefix, const RawIteratorFunc& fn) = 0;
};

}  // namespace oska::store::db
