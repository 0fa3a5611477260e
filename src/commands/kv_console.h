// KvConsole: the key-value operations behind the database console, over one LevelDB database
// in the on-disk format of the agent's store (or any other of that format). Every operation
// returns the text the console prints: "Success", a value or table, or "Error %d: %s!".
//
// Ownership: the console owns the open database. Opening another one without closing the first
// keeps the first open (and its directory locked) until the console goes.
// Thread-safety: none; one console thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace leveldb {
class DB;
}  // namespace leveldb

namespace oska::commands {

// "Error %d: %s!" for a console error code; `detail` fills the codes that name a path or cause.
std::string ConsoleError(int code, std::string_view detail = {});

class KvConsole {
 public:
  KvConsole();
  ~KvConsole();
  KvConsole(const KvConsole&) = delete;
  KvConsole& operator=(const KvConsole&) = delete;

  bool is_open() const { return db_ != nullptr; }

  // Opens, or creates when the directory holds no database yet, the database at `path`.
  std::string Open(const std::string& path);
  std::string Close();
  std::string Set(const std::string& key, const std::string& value);
  std::string Get(const std::string& key, std::string_view format);
  // Writes the value to `file` (mode 0644 when created).
  std::string Export(const std::string& key, const std::string& file);
  std::string Delete(const std::string& key);
  std::string ShowByPrefix(const std::string& prefix, std::string_view format);
  // The records with start <= key < end.
  std::string ShowByRange(const std::string& start, const std::string& end,
                          std::string_view format);
  // The first `n` records in key order; all of them for 0.
  std::string ShowFirst(std::uint64_t n, std::string_view format);
  std::string Count();

 private:
  std::unique_ptr<leveldb::DB> db_;
  std::vector<std::unique_ptr<leveldb::DB>> superseded_;
};

}  // namespace oska::commands
