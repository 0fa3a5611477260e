/*
 * Tests the LevelDB-backed key-value store returned by Open. They cover absent keys, prefix reads
 * and deletes at 0xFF byte boundaries, and the walk over task records, including how it treats
 * undecodable values and callback errors. They also cover all-or-nothing shard saves, behaviour
 * after Close and during concurrent use, recovery from a damaged MANIFEST or CURRENT, reading
 * tables through the given Env instead of mapping them, and the directory rules of opening. DBTest
 * gives each test a fresh database in its own temporary directory with captured logs. Other tests
 * open their own databases so they can inject faults, reopen, or damage files between opens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/db/leveldb.h"
#include "store/fixtures.h"
#include "support/log_capture.h"
#include "support/store_faults.h"

namespace oska::store::db {
namespace {

using ::oska::store::testing::Shard;
using ::oska::store::testing::Task;
using ::oska::store::testing::TempDir;
using ::oska::testing::FaultEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Returns the opened database, or nullptr after recording a non-fatal failure with the open error
// text; callers ASSERT_NE on the result so the test stops there.
std::unique_ptr<KeyValueDB> MustOpen(const std::string& dir, const log::Logger& logger,
                                     const OpenOptions& options = {}) {
  auto db = Open(dir, logger, options);
  if (!db.ok()) ADD_FAILURE() << "open " << dir << ": " << db.error().text();
  return db.ok() ? std::move(db).value() : nullptr;
}

// Keys come out in std::map order, which is ascending byte order, so tests compare them against
// sorted lists.
std::vector<std::string> Keys(const std::map<std::string, types::MessageExtend>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("oska.db"), logs_.logger());
    ASSERT_NE(db_, nullptr);
  }
  void PutRecord(const std::string& key, const std::string& id) {
    // Stores a marshalled task whose id is the given string; values written this way decode,
    // unlike the raw strings some tests Put directly.
    ASSERT_TRUE(db_->Put(key, types::Marshal(Task(id))).ok());
  }

  TempDir dir_;
  oska::testing::LogCapture logs_;
  // Declared after dir_ and logs_, so it is destroyed before them: members are destroyed in
  // reverse order.
  std::unique_ptr<KeyValueDB> db_;
};

// An absent key reads as "" with an ok status and deleting it also succeeds, so Get alone cannot
// tell an absent key from an empty value; Has is how to ask.
TEST_F(DBTest, AbsentKeyIsEmptyWithoutError) {
  auto got = db_->Get("oska_event_none");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  auto has = db_->Has("oska_event_none");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(db_->Delete("oska_event_none").ok());

  ASSERT_TRUE(db_->Put("k", "v").ok());
  EXPECT_EQ(*db_->Get("k"), "v");
  EXPECT_TRUE(*db_->Has("k"));
  ASSERT_TRUE(db_->Delete("k").ok());
  EXPECT_FALSE(*db_->Has("k"));
}

TEST_F(DBTest, PrefixWalksTakeExactlyTheKeysWithThePrefix) {
  // Neighbours sit on both sides of each prefix: "oska_even" and "oska_evenu" sort just outside
  // "oska_event". The 0xFF keys include one with an embedded NUL, built with an explicit length of
  // 3, and ones longer than the prefix. A walk must therefore stop exactly where the prefix ends,
  // even when the prefix is all 0xFF bytes.
  const std::vector<std::string> keys = {"oska_even",
                                         "oska_event",
                                         "oska_event_1",
                                         "oska_event_2",
                                         "oska_eventz",
                                         "oska_evenu",
                                         std::string("\xfe"),
                                         std::string("\xff"),
                                         std::string("\xff\xfe"),
                                         std::string("\xff\xff"),
                                         std::string("\xff\xff\x00", 3),
                                         std::string("\xff\xff\xff\x01")};
  // Every key gets a decodable record, so each one appears in prefix reads, which skip values that
  // fail to decode.
  for (size_t i = 0; i < keys.size(); ++i) PutRecord(keys[i], std::to_string(i));

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // The empty prefix matches every key; "oska_evenz" falls between stored keys and matches none,
  // giving an empty map rather than an error.
  const std::vector<Case> cases = {
      {"oska_event", {"oska_event", "oska_event_1", "oska_event_2", "oska_eventz"}},
      {"oska_event_", {"oska_event_1", "oska_event_2"}},
      {"oska_evenz", {}},
      {std::string("\xff"),
       {std::string("\xff"), std::string("\xff\xfe"), std::string("\xff\xff"),
        std::string("\xff\xff\x00", 3), std::string("\xff\xff\xff\x01")}},
      {std::string("\xff\xff"),
       {std::string("\xff\xff"), std::string("\xff\xff\x00", 3), std::string("\xff\xff\xff\x01")}},
      {std::string("\xff\xff\xff"), {std::string("\xff\xff\xff\x01")}},
      {"", keys},
  };
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefix));
    auto got = db_->BatchGetByPrefix(c.prefix);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    // Keys yields ascending byte order, so the expectation is sorted the same way before
    // comparing.
    EXPECT_EQ(Keys(*got), want);
  }

  // Deleting by a 0xFF prefix removes its range and nothing before it.
  ASSERT_TRUE(db_->BatchDeleteByPrefix(std::string("\xff\xff")).ok());
  auto rest = db_->BatchGetByPrefix("");
  ASSERT_TRUE(rest.ok());
  // Of the twelve keys, three begin with two 0xFF bytes: "\xff\xff", its NUL-extended form and
  // "\xff\xff\xff\x01", leaving nine.
  EXPECT_EQ(rest->size(), keys.size() - 3);
  EXPECT_TRUE(*db_->Has(std::string("\xff\xfe")));
  EXPECT_FALSE(*db_->Has(std::string("\xff\xff\xff\x01")));

  // Iterator walks the task records in ascending key order.
  std::vector<std::string> walked;
  // Iterator visits only the keys starting with "oska_event"; "oska_even", "oska_evenu" and the
  // 0xFF keys hold decodable records too but are not walked.
  ASSERT_TRUE(db_->Iterator([&](const std::string& key, const types::MessageExtend&) {
                   walked.push_back(key);
                   return base::Ok();
                 })
                  .ok());
  EXPECT_THAT(walked, ElementsAre("oska_event", "oska_event_1", "oska_event_2", "oska_eventz"));
}

TEST_F(DBTest, UndecodableValueIsSkippedWithoutStoppingTheWalk) {
  PutRecord("oska_event_1", "1");
  ASSERT_TRUE(db_->Put("oska_event_2", "{not json").ok());
  // Valid JSON whose msg_type is a string while the record's type is an integer, so decoding fails
  // here too.
  ASSERT_TRUE(db_->Put("oska_event_3", R"({"msg_type":"four"})").ok());
  PutRecord("oska_event_4", "4");

  std::vector<std::string> ids;
  ASSERT_TRUE(db_->Iterator([&](const std::string&, const types::MessageExtend& m) {
                   ids.push_back(m.MsgKey);
                   return base::Ok();
                 })
                  .ok());
  EXPECT_THAT(ids, ElementsAre("1", "4"));

  auto got = db_->BatchGetByPrefix("oska_event_");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Keys(*got), ElementsAre("oska_event_1", "oska_event_4"));
  EXPECT_EQ(got->at("oska_event_4"), Task("4"));
  // Four lines: each of the two bad values is logged once by the Iterator walk and once by
  // BatchGetByPrefix.
  EXPECT_EQ(logs_.WithPrefix("db unmarshal err:").size(), 4u);
  // The bad values stay where they are: a walk never deletes.
  EXPECT_EQ(*db_->Get("oska_event_2"), "{not json");
}

TEST_F(DBTest, CallbackErrorEndsTheWalkAndIsReturned) {
  for (const char* id : {"1", "2", "3"}) PutRecord(std::string("oska_event_") + id, id);
  int calls = 0;
  base::Status s = db_->Iterator([&](const std::string&, const types::MessageExtend&) {
    ++calls;
    return base::Status(base::Error("stop here"));
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "stop here");
  // One call only: the first callback's error ends the walk before the second record and comes
  // back unchanged, without an iterator error being logged.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(logs_.WithPrefix("db iterator err:"), IsEmpty());
}

TEST_F(DBTest, ShardWithoutKeyRefusesTheWholeList) {
  std::vector<types::MessageExtend> shards = {Shard("7", 0), Shard("7", 1)};
  // Only the second shard loses its key, yet the first, well-formed shard must not be stored
  // either, so the whole list is refused.
  shards[1].MemberKey.clear();
  base::Status s = db_->BatchSaveMembers(shards);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(*db_->Has(MemberKey("7", "0")));
}

TEST_F(DBTest, OperationsAfterCloseFailCleanly) {
  ASSERT_TRUE(db_->Close().ok());
  // A second Close also succeeds; every operation after it returns an error status.
  EXPECT_TRUE(db_->Close().ok());
  EXPECT_FALSE(db_->Get("k").ok());
  EXPECT_FALSE(db_->Has("k").ok());
  EXPECT_FALSE(db_->Put("k", "v").ok());
  EXPECT_FALSE(db_->Delete("k").ok());
  EXPECT_FALSE(db_->BatchGetByPrefix("").ok());
  EXPECT_FALSE(db_->BatchDeleteByPrefix("").ok());
  EXPECT_FALSE(db_->BatchSaveMembers({Shard("1", 0)}).ok());
  EXPECT_FALSE(
      db_->Iterator([](const std::string&, const types::MessageExtend&) { return base::Ok(); })
          .ok());
}

TEST_F(DBTest, CloseWaitsForOperationsInProgress) {
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each writer loops until an operation fails, which is how it notices the Close; writes
      // counts only rounds whose Put and prefix read both succeeded.
      for (int i = 0;; ++i) {
        const std::string key = fmt::format("oska_event_{}_{}", t, i);
        if (!db_->Put(key, types::Marshal(Task(key))).ok()) return;
        if (!db_->BatchGetByPrefix("oska_event_").ok()) return;
        writes.fetch_add(1);
      }
    });
  }
  // Close is called only after at least 40 counted rounds, while the four writers are still
  // mid-loop.
  ASSERT_TRUE(oska::store::testing::Eventually([&] { return writes.load() >= 40; }));
  ASSERT_TRUE(db_->Close().ok());
  for (auto& w : writers) w.join();
  // Everything written before the close is on disk.
  auto reopened = MustOpen(dir_.File("oska.db"), logs_.logger());
  ASSERT_NE(reopened, nullptr);
  // GE rather than EQ: a round whose Put succeeded but whose read failed stored a record without
  // being counted.
  EXPECT_GE(reopened->BatchGetByPrefix("oska_event_")->size(), static_cast<size_t>(writes.load()));
}

TEST(DBWriteFailure, FailedShardListLeavesNoneOfItsRecords) {
  TempDir dir;
  oska::testing::LogCapture logs;
  FaultEnv env;
  const std::string path = dir.File("oska.db");
  auto db = MustOpen(path, logs.logger(), {.env = &env});
  ASSERT_NE(db, nullptr);
  const std::vector<types::MessageExtend> shards = {Shard("9", 0), Shard("9", 1), Shard("9", 2)};

  // Writes fail only while the flag is set; it is cleared before the checks so that Has and the
  // reopen work.
  env.FailWrites(true);
  base::Status s = db->BatchSaveMembers(shards);
  env.FailWrites(false);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("injected write failure"));
  for (const auto& m : shards) EXPECT_FALSE(*db->Has(m.MemberKey)) << m.MemberKey;

  // Nothing of the list reached the disk either, and the database still takes writes.
  ASSERT_TRUE(db->Close().ok());
  // Reopened without the fault Env. The empty member prefix shows no partial record reached the
  // log, and saving the same list again stores all three.
  db = MustOpen(path, logs.logger());
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(*db->BatchGetByPrefix(MemberPrefix("9")), IsEmpty());
  ASSERT_TRUE(db->BatchSaveMembers(shards).ok());
  EXPECT_EQ(db->BatchGetByPrefix(MemberPrefix("9"))->size(), 3u);
}

// Writes records into both a table file and the write-ahead log of a closed database.
void FillAndClose(const std::string& path, const log::Logger& logger) {
  auto db = MustOpen(path, logger);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Put("oska_event_1", types::Marshal(Task("1"))).ok());
  ASSERT_TRUE(db->Close().ok());
  db = MustOpen(path, logger);  // reopening moves the log's records into a table
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Put("oska_event_2", types::Marshal(Task("2"))).ok());
  ASSERT_TRUE(db->Close().ok());
}

// Ids in walk order, which is ascending key order, so "1", "2", "3" in the recovery test.
std::vector<std::string> TaskIds(KeyValueDB& db) {
  std::vector<std::string> ids;
  base::Status s = db.Iterator([&](const std::string&, const types::MessageExtend& m) {
    ids.push_back(m.MsgKey);
    return base::Ok();
  });
  EXPECT_TRUE(s.ok());
  return ids;
}

TEST(DBRecovery, DamagedTableOfContentsIsRebuiltWithTheRecords) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"garbage MANIFEST",
       [](const fs::path& dir) {
         for (const auto& e : fs::directory_iterator(dir)) {
           // rfind at position 0 matches only names beginning with "MANIFEST-"; each such file is
           // overwritten with text.
           if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
             std::ofstream(e.path(), std::ios::trunc) << "this is not a manifest";
           }
         }
       }},
      {"CURRENT missing", [](const fs::path& dir) { fs::remove(dir / "CURRENT"); }},
      {"CURRENT empty",
       [](const fs::path& dir) { std::ofstream(dir / "CURRENT", std::ios::trunc); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    oska::testing::LogCapture logs;
    const std::string path = dir.File("oska.db");
    FillAndClose(path, logs.logger());
    c.damage(path);

    // Opening must detect the damage, log one recovery line, and still yield the record from the
    // table and the one from the log.
    auto db = MustOpen(path, logs.logger());
    ASSERT_NE(db, nullptr);
    EXPECT_THAT(TaskIds(*db), ElementsAre("1", "2"));
    EXPECT_EQ(logs.WithPrefix("db corrupted, recovering:").size(), 1u);
    // The rebuilt database is a normal one again.
    ASSERT_TRUE(db->Put("oska_event_3", types::Marshal(Task("3"))).ok());
    ASSERT_TRUE(db->Close().ok());
    db = MustOpen(path, logs.logger());
    ASSERT_NE(db, nullptr);
    EXPECT_THAT(TaskIds(*db), ElementsAre("1", "2", "3"));
    // The count stays at one, so the rebuilt database reopens without another recovery.
    EXPECT_EQ(logs.WithPrefix("db corrupted, recovering:").size(), 1u);
  }
}

// Table files are read, not mapped: a mapped table's pages count in the agent's resident size
// for as long as the table is open.
TEST(DBTables, AreReadBackWholeWithoutBeingMappedIntoTheProcess) {
  TempDir dir;
  oska::testing::LogCapture logs;
  const std::string path = dir.File("oska.db");
  std::vector<std::string> values;
  {
    auto db = MustOpen(path, logs.logger());
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 8; ++i) {
      // Each value has its own length and letter plus a marker at its end, so a read cut short or
      // taken from another record fails the comparison.
      values.push_back(std::string(300000 + i, static_cast<char>('a' + i)) + "|end");
      ASSERT_TRUE(db->Put("oska_member_t_" + std::to_string(i), values.back()).ok());
    }
  }
  // Reopening turns the log into a table, so every read below comes from a table file.
  auto db = MustOpen(path, logs.logger());
  ASSERT_NE(db, nullptr);
  bool tables = false;
  for (const auto& e : fs::directory_iterator(path)) tables |= e.path().extension() == ".ldb";
  // Without a table file, the reads below would not exercise tables at all.
  ASSERT_TRUE(tables);
  for (int i = 0; i < 8; ++i) {
    auto got = db->Get("oska_member_t_" + std::to_string(i));
    ASSERT_TRUE(got.ok()) << got.error().text();
    // EXPECT_TRUE on == keeps a failure from printing values of about 300 KB.
    EXPECT_TRUE(*got == values[static_cast<std::size_t>(i)]) << "record " << i;
  }
  // No mapping of this process may name the database path, since that would mean a table file was
  // mapped in.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find(path), std::string::npos) << line;
  }
}

// Over a file system of its own (here LevelDB's in-memory one) the store reads its tables through
// that file system: past a few write buffers of records, flushes and compactions read tables
// back, and every record is still there after a reopen, which turns the log into a table too.
TEST(DBTables, AreReadThroughTheFileSystemTheStoreIsGiven) {
  // In-memory Env layered on the default one; it must outlive both opens below.
  std::unique_ptr<leveldb::Env> mem(leveldb::NewMemEnv(leveldb::Env::Default()));
  TempDir dir;  // the store still makes and guards its directory on disk
  oska::testing::LogCapture logs;
  const std::string path = dir.File("oska.db");
  constexpr int kRecords = 120;  // 36 MiB: several flushes and at least one compaction
  auto value = [](int i) {
    return std::string(300000, static_cast<char>('a' + i % 26)) + "|" + std::to_string(i);
  };
  {
    auto db = MustOpen(path, logs.logger(), {.env = mem.get()});
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < kRecords; ++i) {
      auto put = db->Put("oska_member_t_" + std::to_string(i), value(i));
      ASSERT_TRUE(put.ok()) << "record " << i << ": " << put.error().text();
    }
  }
  auto db = MustOpen(path, logs.logger(), {.env = mem.get()});
  ASSERT_NE(db, nullptr);
  std::vector<std::string> children;
  // Listing through the memory Env shows that tables were written there.
  ASSERT_TRUE(mem->GetChildren(path, &children).ok());
  EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                          [](const std::string& f) { return f.ends_with(".ldb"); }));
  for (int i = 0; i < kRecords; ++i) {
    auto got = db->Get("oska_member_t_" + std::to_string(i));
    ASSERT_TRUE(got.ok()) << "record " << i << ": " << got.error().text();
    EXPECT_TRUE(*got == value(i)) << "record " << i;
  }
  bool on_disk = false;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing; a directory that cannot be read just
  // ends the loop with on_disk false.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    on_disk |= it->path().extension() == ".ldb";
  }
  EXPECT_FALSE(on_disk) << "tables went to the real file system";
}

TEST(DBOpen, CreatesOnlyWhereNoDatabaseIsYet) {
  TempDir dir;
  oska::testing::LogCapture logs;
  // A missing directory, with missing parents.
  auto nested = MustOpen(dir.File("var/db/oska.db"), logs.logger());
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(nested->Put("k", "v").ok());
  // An empty directory that exists already.
  fs::create_directory(dir.File("empty"));
  EXPECT_NE(MustOpen(dir.File("empty"), logs.logger()), nullptr);
  // Neither a fresh nor an empty directory is taken for a damaged database.
  EXPECT_THAT(logs.WithPrefix("db corrupted"), IsEmpty());

  // A file where the directory should be, and a database another opener holds.
  std::ofstream(dir.File("file")) << "x";
  EXPECT_FALSE(Open(dir.File("file"), logs.logger()).ok());
  // nested still holds this database, so a second open is refused; this refusal and the plain-file
  // one give the two open-error lines.
  auto held = Open(dir.File("var/db/oska.db"), logs.logger());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(logs.WithPrefix("open db err:").size(), 2u);
  EXPECT_THAT(logs.WithPrefix("db corrupted"), IsEmpty());
  // The refused opener leaves the holder's data readable.
  EXPECT_EQ(*nested->Get("k"), "v");
}

TEST(DBOpen, OnlyTheAgentMayEnterTheStore) {
  TempDir dir;
  oska::testing::LogCapture logs;
  fs::create_directory(dir.File("loose"));
  // "loose" exists with mode 0755, so the open must tighten an existing directory as well as set
  // the mode on one it creates.
  fs::permissions(dir.File("loose"), fs::perms(0755));
  for (const char* name : {"var/db/fresh.db", "loose"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(MustOpen(dir.File(name), logs.logger()), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, so any extra
    // bit fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace
}  // namespace oska::store::db
