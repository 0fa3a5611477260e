#include "support/store_faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "store/db/leveldb.h"
#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

using namespace std::chrono_literals;

// A refused log record leaves nothing of itself in the log: the records around it are read back
// after a reopen, which replays the log, and only the kind of record the rule names is refused.
TEST(StoreFaultEnv, RefusesOnlyTheNamedRecordsAndTheLogStaysWhole) {
  TempDir dir;
  LogCapture logs;
  const std::string path = (dir.path() / "db").string();
  {
    FaultEnv env;
    auto db = store::db::Open(path, logs.logger(), {.env = &env});
    ASSERT_TRUE(db.ok()) << db.error().text();
    env.FailLogWrites(KeyOp::kPut, "oska_member_", 2);
    EXPECT_TRUE((*db)->Put("oska_member_a_0", "0").ok());
    EXPECT_TRUE((*db)->Put("oska_event_a", "task").ok()) << "another prefix is not counted";
    auto refused = (*db)->Put("oska_member_a_1", "1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "IO error: No space left on device");
    EXPECT_TRUE((*db)->Delete("oska_member_a_0").ok()) << "a delete is another kind of record";
    EXPECT_FALSE((*db)->Put("oska_member_a_2", "2").ok()) << "every one from the second on";
    env.FailLogWrites(KeyOp::kPut, "oska_member_", 0);
    EXPECT_TRUE((*db)->Put("oska_member_a_3", "3").ok());
    EXPECT_EQ(*(*db)->Get("oska_member_a_1"), "");
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto db = store::db::Open(path, logs.logger());
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(*(*db)->Get("oska_event_a"), "task");
  EXPECT_EQ(*(*db)->Get("oska_member_a_3"), "3");
  for (const char* gone : {"oska_member_a_0", "oska_member_a_1", "oska_member_a_2"}) {
    EXPECT_FALSE(*(*db)->Has(gone)) << gone;
  }
}

// A gate on a prefix holds the writes of those keys only, until it opens.
TEST(StoreFaultEnv, AGateOnAPrefixHoldsOnlyItsWrites) {
  TempDir dir;
  LogCapture logs;
  FaultEnv env;
  auto db = store::db::Open((dir.path() / "db").string(), logs.logger(), {.env = &env});
  ASSERT_TRUE(db.ok()) << db.error().text();
  env.Shut("oska_member_");
  auto other = std::async(std::launch::async, [&] { return (*db)->Put("oska_event_b", "task"); });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "another key waited at the gate";
  auto held = std::async(std::launch::async, [&] { return (*db)->Put("oska_member_b_0", "0"); });
  ASSERT_TRUE(env.WaitHeld(1, 10s));
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  env.Open();
  EXPECT_TRUE(held.get().ok());
  EXPECT_TRUE(other.get().ok());
  EXPECT_EQ(*(*db)->Get("oska_member_b_0"), "0");
}

}  // namespace
}  // namespace oska::testing
