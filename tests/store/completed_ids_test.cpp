// The set of task IDs taken on: persisted in a real LevelDB, forgotten after its age limit,
// bounded by count with the oldest entries going first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "store/completed_ids.h"
#include "store/db/leveldb.h"
#include "store/fixtures.h"
#include "support/log_capture.h"

namespace oska::store {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class CompletedIdsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    set_.reset();
    if (db_) {
      ASSERT_TRUE(db_->Close().ok());
    }
    auto db = db::Open(dir_.File("oska.db"), logs_.logger());
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(db).value();
    auto set = CompletedIds::Load(*db_, clock_, limits_);
    ASSERT_TRUE(set.ok()) << set.error().text();
    set_ = std::move(set).value();
  }
  std::size_t StoredKeys() {
    std::size_t n = 0;
    EXPECT_TRUE(db_->WalkRaw(kCompletedPrefix,
                             [&](std::string_view, std::string_view) {
                               ++n;
                               return base::Ok();
                             })
                    .ok());
    return n;
  }

  testing::TempDir dir_;
  oska::testing::LogCapture logs_;
  base::FakeClock clock_;
  CompletedLimits limits_{.max_age = hours(24 * 7), .max_ids = 3};
  std::unique_ptr<db::KeyValueDB> db_;
  std::unique_ptr<CompletedIds> set_;
};

TEST_F(CompletedIdsTest, SurvivesARestartAndLeavesTaskRecordsAlone) {
  ASSERT_TRUE(set_->Add("m1").ok());
  ASSERT_TRUE(db_->Put("oska_event_m1", types::Marshal(testing::Task("m1"))).ok());
  Reopen();
  EXPECT_TRUE(set_->Contains("m1"));
  EXPECT_FALSE(set_->Contains("m"));
  EXPECT_FALSE(set_->Contains("m12"));
  // Task walks never see the set's entries.
  std::size_t tasks = 0;
  ASSERT_TRUE(db_->Iterator([&](const std::string&, const types::MessageExtend&) {
                   ++tasks;
                   return base::Ok();
                 })
                  .ok());
  EXPECT_EQ(tasks, 1u);
  EXPECT_TRUE(logs_.WithPrefix("db unmarshal err").empty());
}

TEST_F(CompletedIdsTest, ForgetsAfterTheAgeLimitAndPrunesOnLoad) {
  ASSERT_TRUE(set_->Add("old").ok());
  clock_.Advance(hours(24 * 7));
  EXPECT_TRUE(set_->Contains("old"));  // the limit itself still counts
  clock_.Advance(seconds(1));
  EXPECT_FALSE(set_->Contains("old"));
  Reopen();
  EXPECT_EQ(set_->Size(), 0u);
  EXPECT_EQ(StoredKeys(), 0u);
}

TEST_F(CompletedIdsTest, CountLimitDropsTheOldestAndARenewalMovesAnEntryUp) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(set_->Add(id).ok());
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(set_->Add("a").ok());  // renewed: now the youngest
  clock_.Advance(seconds(1));
  ASSERT_TRUE(set_->Add("d").ok());
  EXPECT_TRUE(set_->Contains("a"));
  EXPECT_FALSE(set_->Contains("b"));
  EXPECT_TRUE(set_->Contains("c"));
  EXPECT_TRUE(set_->Contains("d"));
  EXPECT_EQ(StoredKeys(), 3u);
}

TEST_F(CompletedIdsTest, UnreadableEntryIsDroppedOnLoad) {
  ASSERT_TRUE(db_->Put(std::string(kCompletedPrefix) + "junk", "not a time").ok());
  ASSERT_TRUE(set_->Add("good").ok());
  Reopen();
  EXPECT_FALSE(set_->Contains("junk"));
  EXPECT_TRUE(set_->Contains("good"));
  EXPECT_EQ(StoredKeys(), 1u);
}

// Found by the stored-record fuzz target: the age of an entry dated at the far end of the
// range overflowed, and the wrapped age kept it for good.
TEST_F(CompletedIdsTest, EntryAtTheEndOfTheTimeRangeIsExpiredNotKept) {
  ASSERT_TRUE(db_->Put(std::string(kCompletedPrefix) + "ancient", "-9223372036854775808").ok());
  ASSERT_TRUE(set_->Add("good").ok());
  Reopen();
  EXPECT_FALSE(set_->Contains("ancient"));
  EXPECT_TRUE(set_->Contains("good"));
  EXPECT_EQ(StoredKeys(), 1u);
}

}  // namespace
}  // namespace oska::store
