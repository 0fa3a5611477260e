/*
 * Implements the KvConsole commands over one LevelDB handle, each returning the text the console
 * prints: "Success", a value, a count or a table on success, and an "Error NNNN: ..." line built
 * by ConsoleError on failure. Every command except Open first refuses with code 1001 when no
 * database is open. The Show commands share Walk, which positions an iterator, collects rows until
 * a predicate refuses a key, and lays them out with Table. Values are rendered by FormatValue with
 * the caller's format in both Get and Walk.
 */
#include "commands/kv_console.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "base/posix.h"
#include "commands/value_format.h"
#include "utils/safe_file.h"

namespace oska::commands {

namespace {

namespace fs = std::filesystem;

// Table aligns the value column to tab stops of this width.
constexpr int kTabWidth = 8;

leveldb::Slice ToSlice(std::string_view v) { return leveldb::Slice(v.data(), v.size()); }

// Codes outside 1001 to 1008 give an empty view, which ConsoleError reports as an unknown error.
std::string_view MessageOf(int code) {
  switch (code) {
    case 1001:
      return "Database does not open";
    case 1002:
      return "Error opening database ";
    case 1003:
      return "Unable to write [";
    case 1004:
      return "Key is exmpty";
    case 1005:
      return "Unable to delete [";
    case 1006:
      return "Could not close database [";
    case 1007:
      return "Key not found";
    case 1008:
      return "Error writing file to disk";
    default:
      return {};
  }
}

// True when `dir` already holds database files. Opening such a directory with creation allowed
// would, with its CURRENT file lost, start an empty database and delete the old tables.
bool HasDatabaseFiles(const std::string& dir) {
  std::error_code ec;
  // A directory that is missing or unreadable sets ec and yields no entries, so Open then allows
  // creation.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (name == "CURRENT" || name.rfind("MANIFEST-", 0) == 0 || ext == ".ldb" || ext == ".sst" ||
        ext == ".log") {
      return true;
    }
  }
  return false;
}

// Display width of a UTF-8 text: one column per code point.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx); "é" is two bytes but counts
  // as one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Row {
  std::string key;
  std::string value;
};

// The key column padded with tabs to a common tab stop, at least one tab after the longest key.
std::string Table(const std::vector<Row>& rows) {
  std::size_t width = Width("Key");
  for (const Row& r : rows) width = std::max(width, Width(r.key));
  // The next multiple of the tab width strictly above the longest key: a width of 3 gives
  // (3+1+7)/8*8 = 8, a width of 8 gives 16.
  const std::size_t cell = (width + 1 + kTabWidth - 1) / kTabWidth * kTabWidth;
  auto line = [cell](std::string_view key, std::string_view value) {
    const std::size_t pad = cell - Width(key);
    // Rounds the padding up to whole tabs: with cell 16, a 3-column key has pad 13 and gets 2
    // tabs, an 8-column key gets 1, so every key gets at least one.
    return fmt::format("{}{}| {}\n", key, std::string((pad + kTabWidth - 1) / kTabWidth, '\t'),
                       value);
  };
  std::string out = line("Key", "Value");
  for (const Row& r : rows) out += line(r.key, r.value);
  out += fmt::format("=== Total: {} ===\n", rows.size());
  return out;
}

// Walks from `start` while `keep` accepts the key; "Empty result!" when nothing is in range.
std::string Walk(leveldb::DB& db, const std::string* start,
                 const std::function<bool(std::string_view key, std::size_t taken)>& keep,
                 std::string_view format) {
  std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
  if (start != nullptr) {
    it->Seek(ToSlice(*start));
  } else {
    it->SeekToFirst();
  }
  std::vector<Row> rows;
  for (; it->Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    // keep receives the number of rows already taken, which lets ShowFirst stop at a count; since
    // keys come in sorted order, the first refused key ends the walk.
    if (!keep(key, rows.size())) break;
    rows.push_back({std::string(key), FormatValue(it->value().ToString(), format)});
  }
  // An iterator failure discards any rows already collected.
  if (!it->status().ok()) return "Error iterator!";
  if (rows.empty()) return "Empty result!";
  return Table(rows);
}

}  // namespace

std::string ConsoleError(int code, std::string_view detail) {
  std::string_view message = MessageOf(code);
  if (message.empty()) return fmt::format("Error {}: Unknown error!", code);
  switch (code) {
    case 1002:
      return fmt::format("Error {}: {}`{}`!", code, message, detail);
    case 1003:
    case 1005:
    case 1006:
      // For example, ConsoleError(1005, "k") gives "Error 1005: Unable to delete [`k`]!".
      return fmt::format("Error {}: {}`{}`]!", code, message, detail);
    default:
      return fmt::format("Error {}: {}!", code, message);
  }
}

KvConsole::KvConsole() = default;
KvConsole::~KvConsole() = default;

std::string KvConsole::Open(const std::string& path) {
  leveldb::Options options;
  options.create_if_missing = !HasDatabaseFiles(path);
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  // On failure db_ is left as it was, so an already open database stays current.
  if (!s.ok()) return ConsoleError(1002, path);
  // The previous handle is moved into superseded_ instead of being deleted here.
  if (db_ != nullptr) superseded_.push_back(std::move(db_));
  db_.reset(raw);
  return "Success";
}

std::string KvConsole::Close() {
  if (db_ == nullptr) return ConsoleError(1001);
  // Deleting a LevelDB handle releases its files and lock; it has no failure to report.
  db_.reset();
  return "Success";
}

std::string KvConsole::Set(const std::string& key, const std::string& value) {
  if (db_ == nullptr) return ConsoleError(1001);
  if (key.empty()) return ConsoleError(1004);
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), key, value);
  if (!s.ok()) return ConsoleError(1003, s.ToString());
  return "Success";
}

std::string KvConsole::Get(const std::string& key, std::string_view format) {
  if (db_ == nullptr) return ConsoleError(1001);
  if (key.empty()) return ConsoleError(1004);
  std::string value;
  // Any Get failure, not only an absent key, is reported as Key not found.
  if (!db_->Get(leveldb::ReadOptions(), key, &value).ok()) return ConsoleError(1007);
  return FormatValue(value, format);
}

std::string KvConsole::Export(const std::string& key, const std::string& file) {
  if (db_ == nullptr) return ConsoleError(1001);
  if (key.empty()) return ConsoleError(1004);
  std::string value;
  if (!db_->Get(leveldb::ReadOptions(), key, &value).ok()) return ConsoleError(1007);
  // The operator names the file; it is written where they say, like any shell redirection.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Release hands the descriptor to close so its result is checked; a failed open, write or close
  // each give 1008.
  if (!fd.valid() || !utils::WriteAll(fd.get(), value).ok() || ::close(fd.Release()) != 0) {
    return ConsoleError(1008);
  }
  return "Success";
}

std::string KvConsole::Delete(const std::string& key) {
  if (db_ == nullptr) return ConsoleError(1001);
  if (key.empty()) return ConsoleError(1004);
  leveldb::Status s = db_->Delete(leveldb::WriteOptions(), key);
  if (!s.ok()) return ConsoleError(1005, s.ToString());
  return "Success";
}

std::string KvConsole::ShowByPrefix(const std::string& prefix, std::string_view format) {
  if (db_ == nullptr) return ConsoleError(1001);
  return Walk(
      *db_, &prefix,
      [&prefix](std::string_view key, std::size_t) {
        // substr clamps for keys shorter than the prefix, which then compare unequal; the walk
        // starts at the prefix, so the first non-matching key ends it.
        return key.substr(0, prefix.size()) == prefix;
      },
      format);
}

std::string KvConsole::ShowByRange(const std::string& start, const std::string& end,
                                   std::string_view format) {
  if (db_ == nullptr) return ConsoleError(1001);
  return Walk(
      *db_, &start, [&end](std::string_view key, std::size_t) { return key < end; }, format);
}

std::string KvConsole::ShowFirst(std::uint64_t n, std::string_view format) {
  if (db_ == nullptr) return ConsoleError(1001);
  return Walk(
      *db_, nullptr, [n](std::string_view, std::size_t taken) { return n == 0 || taken < n; },
      format);
}

std::string KvConsole::Count() {
  if (db_ == nullptr) return ConsoleError(1001);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  std::uint64_t n = 0;
  // Counting walks every entry in the database.
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  if (!it->status().ok()) return "Error iterator!";
  return fmt::format("{}", n);
}

}  // namespace oska::commands
