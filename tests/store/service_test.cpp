#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/fixtures.h"
#include "store/service.h"
#include "support/log_capture.h"
#include "support/store_faults.h"

namespace oska::store {
namespace {

using ::oska::store::testing::Eventually;
using ::oska::store::testing::Shard;
using ::oska::store::testing::Task;
using ::oska::store::testing::TempDir;
using ::oska::testing::FaultEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(service_->Release().ok());
    }
  }

  void Reopen(const db::OpenOptions& options = {}) {
    if (service_) {
      ASSERT_TRUE(service_->Release().ok());
    }
    service_.reset();
    auto s = Service::RegisterCacheMust(std::nullopt, 20min, dir_.path().string(), logs_.logger(),
                                        clock_, options);
    ASSERT_TRUE(s.ok()) << s.error().text();
    service_ = *s;
  }

  // Stores a task and its shards as the worker does after a run: each shard names them all.
  void StoreResult(const std::string& id, int shards, const std::string& body = "") {
    ASSERT_TRUE(service_->SetNoExpiration(4, id, Task(id, 4, types::MSG_SENDING_RESULT_OK)).ok());
    std::vector<types::MessageExtend> list;
    for (int i = 0; i < shards; ++i) list.push_back(Shard(id, i));
    for (auto& shard : list) {
      for (const auto& named : list) shard.Lable.push_back(named.MemberKey);
      if (!body.empty()) shard.Body = body;
    }
    ASSERT_TRUE(service_->BatchSaveMembers(list).ok());
  }
  bool Stored(const std::string& key) { return *service_->DB().Has(key); }

  TempDir dir_;
  oska::testing::LogCapture logs_;
  base::FakeClock clock_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, TaskRecordGoesToStoreAndCache) {
  auto absent = service_->LoadMsgFromDB(4, "1");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(), "not find records");
  EXPECT_FALSE(service_->Get(4, "1").has_value());

  types::MessageExtend task = Task("1", 4, types::MSG_RUNNING_FAIL);
  task.RetryCount = 2;
  ASSERT_TRUE(service_->SetNoExpiration(4, "1", task).ok());
  EXPECT_TRUE(Stored("oska_event_1"));
  EXPECT_EQ(service_->Get(4, "1"), task);
  EXPECT_EQ(*service_->LoadMsgFromDB(4, "1"), task);
  EXPECT_EQ(service_->Size(), 1u);

  // Leaving the running cache keeps the record; Delete removes both.
  service_->DeleteRunCache(task);
  EXPECT_FALSE(service_->Get(4, "1").has_value());
  EXPECT_EQ(*service_->LoadMsgFromDB(4, "1"), task);
  ASSERT_TRUE(service_->SetNoExpiration(4, "1", task).ok());
  service_->Delete(4, "1");
  EXPECT_FALSE(service_->Get(4, "1").has_value());
  EXPECT_EQ(service_->LoadMsgFromDB(4, "1").error().text(), "not find records");

  // Put writes any key and leaves the cache alone.
  ASSERT_TRUE(service_->Put(MemberKey("1", "0"), Shard("1", 0)).ok());
  EXPECT_EQ(service_->Size(), 0u);
  EXPECT_TRUE(Stored("oska_member_1_0"));

  // A stored value that is no record is an error, not a crash.
  ASSERT_TRUE(service_->DB().Put("oska_event_2", "[1,2").ok());
  EXPECT_FALSE(service_->LoadMsgFromDB(4, "2").ok());
}

TEST_F(ServiceTest, FailedWriteLeavesTheCacheAsItWas) {
  FaultEnv env;
  Reopen({.env = &env});
  ASSERT_TRUE(service_->SetNoExpiration(4, "1", Task("1")).ok());

  env.FailWrites(true);
  base::Status s = service_->SetNoExpiration(4, "1", Task("1", 4, types::MSG_RUNNING_FAIL));
  base::Status fresh = service_->SetNoExpiration(4, "2", Task("2"));
  env.FailWrites(false);
  ASSERT_FALSE(s.ok());
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(service_->Get(4, "1")->State, types::MSG_INIT);
  EXPECT_FALSE(service_->Get(4, "2").has_value());
  const auto lines = logs_.WithPrefix("db put err:");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_NE(lines[0].Find("messageId"), nullptr);
  EXPECT_EQ(*lines[0].Find("messageId"), "1");
  ASSERT_TRUE(service_->Release().ok());
  service_.reset();
}

TEST_F(ServiceTest, LastAcknowledgedShardRemovesTheTask) {
  StoreResult("5", 2);

  EXPECT_FALSE(service_->DeleteMember(4, "5", "0"));
  EXPECT_FALSE(Stored("oska_member_5_0"));
  EXPECT_TRUE(Stored("oska_member_5_1"));
  EXPECT_TRUE(Stored("oska_event_5"));
  EXPECT_TRUE(service_->Get(4, "5").has_value());

  // Only the acknowledgement that removed the last shard says so; a repeat of it does not, and
  // removes nothing more.
  EXPECT_TRUE(service_->DeleteMember(4, "5", "1"));
  EXPECT_FALSE(Stored("oska_member_5_1"));
  EXPECT_FALSE(Stored("oska_event_5"));
  EXPECT_FALSE(service_->Get(4, "5").has_value());
  EXPECT_FALSE(service_->DeleteMember(4, "5", "1"));
  EXPECT_EQ(logs_.WithPrefix("[REVIVE ACK] success remove memberID:oska_member_5_").size(), 3u);
  EXPECT_EQ(logs_.WithPrefix("[REVIVE ACK] success remove msgID:oska_event_5").size(), 1u);
}

// An acknowledgement ends a task only when it removed a shard and the task's stored record is
// the result's: a late one (of an earlier run, or repeated) must not delete a task that is
// queued or running again.
TEST_F(ServiceTest, AnAcknowledgementEndsOnlyATaskWhoseResultIsStored) {
  struct Row {
    const char* id;
    std::int64_t state;
    bool with_shard;
    bool ends;
  };
  for (const Row& row :
       {Row{"40", types::MSG_INIT, false, false}, Row{"41", types::MSG_RUNNING_FAIL, true, false},
        Row{"42", types::MSG_SENDING_RESULT_FAILED, false, false},
        Row{"43", types::MSG_SENDING_RESULT_FAILED, true, true}}) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(service_->SetNoExpiration(4, row.id, Task(row.id, 4, row.state)).ok());
    if (row.with_shard) {
      ASSERT_TRUE(service_->BatchSaveMembers({Shard(row.id, 0)}).ok());
    }
    EXPECT_EQ(service_->DeleteMember(4, row.id, "0"), row.ends);
    EXPECT_EQ(Stored(std::string("oska_event_") + row.id), !row.ends);
    EXPECT_FALSE(Stored(std::string("oska_member_") + row.id + "_0"));
  }
}

// A key belongs to message "a" only when what follows "oska_member_a_" is its sequence number:
// the shards of "a_1" and "a_x" start the same way.
TEST_F(ServiceTest, ShardsOfAnIdWithAnUnderscoreAreNotThoseOfItsPrefix) {
  EXPECT_TRUE(IsMemberKeyOf("oska_member_a_0", MemberPrefix("a")));
  EXPECT_TRUE(IsMemberKeyOf("oska_member_a_17", MemberPrefix("a")));
  EXPECT_FALSE(IsMemberKeyOf("oska_member_a_1_0", MemberPrefix("a")));
  EXPECT_FALSE(IsMemberKeyOf("oska_member_a_x_0", MemberPrefix("a")));
  EXPECT_FALSE(IsMemberKeyOf("oska_member_a_", MemberPrefix("a")));

  StoreResult("a", 1);
  StoreResult("a_1", 2);
  types::MessageExtend unnamed = Task("a", 4, types::MSG_SENDING_RESULT_OK);
  auto keys = service_->MemberKeys(unnamed);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, std::vector<std::string>{"oska_member_a_0"});

  ASSERT_TRUE(service_->DeleteMembers("a").ok());
  EXPECT_FALSE(Stored("oska_member_a_0"));
  EXPECT_TRUE(Stored("oska_member_a_1_0"));
  EXPECT_TRUE(Stored("oska_member_a_1_1"));

  // With the shard keys unnamed, whether "a" has shards left is not answered by "a_1"'s.
  ASSERT_TRUE(service_->DB().Put("oska_member_a_0", types::Marshal(Shard("a", 0))).ok());
  EXPECT_TRUE(service_->DeleteMember(4, "a", "0"));
  EXPECT_FALSE(Stored("oska_event_a"));
  EXPECT_TRUE(Stored("oska_event_a_1"));
}

// Whether shards are left is a question about keys: a shard whose stored value no longer decodes
// is still a shard the server has not acknowledged, and reading every value per acknowledgement
// would make an n-shard result cost n² decodes.
TEST_F(ServiceTest, AcknowledgementAsksOnlyWhetherShardKeysAreLeft) {
  StoreResult("7", 2);
  ASSERT_TRUE(service_->DB().Put("oska_member_7_1", "not a record").ok());

  service_->DeleteMember(4, "7", "0");
  EXPECT_FALSE(Stored("oska_member_7_0"));
  EXPECT_TRUE(Stored("oska_event_7")) << "shard 1 is still outstanding";
  EXPECT_TRUE(service_->Get(4, "7").has_value());
  EXPECT_THAT(logs_.WithPrefix("db unmarshal err"), IsEmpty()) << "no value was decoded";

  service_->DeleteMember(4, "7", "1");
  EXPECT_FALSE(Stored("oska_event_7"));
}

// Bytes this process has read from files and sockets so far.
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}

// A walk of the message's keys per acknowledgement steps over every shard acknowledged before,
// and reads each one's block from its table again: about n²/2 shard reads for n shards.
TEST_F(ServiceTest, AcknowledgementsInAnyOrderReadEachShardOnlyAFewTimes) {
  constexpr int kShards = 80;
  const std::string body(64 * 1024, 'b');
  const std::uint64_t total = kShards * body.size();
  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "in order" : "last first");
    const std::string id = in_order ? "30" : "31";
    StoreResult(id, kShards, body);
    Reopen();  // the shards now come from a table file, not from memory
    const std::uint64_t before = BytesRead();
    for (int i = 0; i < kShards; ++i) {
      service_->DeleteMember(4, id, std::to_string(in_order ? i : kShards - 1 - i));
    }
    const std::uint64_t read = BytesRead() - before;
    EXPECT_FALSE(Stored("oska_event_" + id));
    EXPECT_LT(read, 6 * total) << read / body.size() << " shard reads";
  }
}

// Delivery writes each shard and the task back after publishing; an acknowledgement may have
// removed them in the meantime, and a write-back must not bring them back.
TEST_F(ServiceTest, WriteBackOnlyReplacesRecordsThatAreStillStored) {
  StoreResult("8", 2);
  types::MessageExtend sent = Shard("8", 0);
  sent.State = types::MSG_SENDING_RESULT_OK;
  auto kept = service_->PutIfPresent("oska_member_8_0", sent);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  EXPECT_NE(service_->DB().Get("oska_member_8_0")->find("\"state\":2"), std::string::npos);

  service_->DeleteMember(4, "8", "0");
  service_->DeleteMember(4, "8", "1");
  auto shard = service_->PutIfPresent("oska_member_8_0", sent);
  ASSERT_TRUE(shard.ok());
  EXPECT_FALSE(*shard);
  types::MessageExtend task = Task("8", 4, types::MSG_SENDING_RESULT_OK);
  auto back = service_->SetNoExpirationIfPresent(4, "8", task);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(*back);
  EXPECT_FALSE(Stored("oska_member_8_0"));
  EXPECT_FALSE(Stored("oska_event_8"));
  EXPECT_FALSE(service_->Get(4, "8").has_value());

  ASSERT_TRUE(service_->SetNoExpiration(4, "9", Task("9")).ok());
  auto present = service_->SetNoExpirationIfPresent(4, "9", task);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(*present);
  EXPECT_EQ(service_->LoadMsgFromDB(4, "9")->State, types::MSG_SENDING_RESULT_OK);
}

// Message 12's shards share the text "oska_member_12" with message 123's.
TEST_F(ServiceTest, ShardsOfOneMessageAreNotThoseOfALongerId) {
  StoreResult("12", 1);
  StoreResult("123", 2);
  EXPECT_EQ(MemberPrefix("12"), "oska_member_12_");

  auto shards = service_->BatchGetByPrefix(MemberPrefix("12"));
  ASSERT_TRUE(shards.ok());
  EXPECT_EQ(shards->size(), 1u);

  // Acknowledging 12's only shard ends 12 although 123 still has shards.
  service_->DeleteMember(4, "12", "0");
  EXPECT_FALSE(Stored("oska_event_12"));
  EXPECT_FALSE(service_->Get(4, "12").has_value());
  EXPECT_TRUE(Stored("oska_event_123"));
  EXPECT_TRUE(service_->Get(4, "123").has_value());

  // Dropping 12's shards leaves 123's unacknowledged result.
  ASSERT_TRUE(service_->BatchSaveMembers({Shard("12", 0)}).ok());
  ASSERT_TRUE(service_->BatchDeleteByPrefix(MemberPrefix("12")).ok());
  EXPECT_FALSE(Stored("oska_member_12_0"));
  EXPECT_EQ(service_->BatchGetByPrefix(MemberPrefix("123"))->size(), 2u);
}

TEST_F(ServiceTest, AfterRestartTheCacheIsEmptyAndTheStoreIsNot) {
  for (const char* id : {"3", "1", "2"})
    ASSERT_TRUE(service_->SetNoExpiration(4, id, Task(id)).ok());
  ASSERT_TRUE(service_->Put(MemberKey("1", "0"), Shard("1", 0)).ok());
  EXPECT_EQ(service_->Size(), 3u);

  Reopen();
  EXPECT_EQ(service_->Size(), 0u);
  std::vector<std::string> keys;
  ASSERT_TRUE(service_
                  ->Iterator([&](const std::string& key, const types::MessageExtend& m) {
                    EXPECT_EQ(m, Task(m.MsgKey));
                    keys.push_back(key);
                    return base::Ok();
                  })
                  .ok());
  EXPECT_THAT(keys, ElementsAre("oska_event_1", "oska_event_2", "oska_event_3"));
}

TEST_F(ServiceTest, ReleaseClosesTheDatabase) {
  ASSERT_TRUE(service_->Release().ok());
  EXPECT_TRUE(service_->Release().ok());
  EXPECT_FALSE(service_->SetNoExpiration(4, "1", Task("1")).ok());
  EXPECT_FALSE(service_->Get(4, "1").has_value());
  // The files are free again for the next opener.
  auto other = db::Open(dir_.File("oska.db"), logs_.logger());
  EXPECT_TRUE(other.ok());
  service_.reset();
}

TEST(ServiceOpen, UnopenableDatabaseIsReported) {
  TempDir dir;
  oska::testing::LogCapture logs;
  base::FakeClock clock;
  std::ofstream(dir.File("oska.db")) << "not a directory";
  auto s =
      Service::RegisterCacheMust(std::nullopt, 20min, dir.path().string(), logs.logger(), clock);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(logs.WithPrefix("open db err:").size(), 1u);
}

TEST(RunningCache, SweepRemovesExpiredEntriesOnTheClock) {
  oska::testing::LogCapture logs;
  base::FakeClock clock;
  RunningCache cache(std::nullopt, 20min, clock, logs.logger());
  cache.Set("oska_event_short", Task("short"), 1min);
  cache.SetNoExpiration("oska_event_kept", Task("kept"));
  cache.SetDefault("oska_event_default", Task("default"));  // no default expiry: kept

  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(2min);
  EXPECT_FALSE(cache.Get("oska_event_short").has_value());
  EXPECT_EQ(cache.ItemCount(), 3u);  // hidden at once, removed by the sweep

  clock.Advance(18min);
  EXPECT_TRUE(Eventually([&] { return cache.ItemCount() == 2; }));
  EXPECT_EQ(cache.Get("oska_event_kept"), Task("kept"));
  EXPECT_TRUE(cache.Get("oska_event_default").has_value());

  // The sweep keeps running, and Stop ends it.
  cache.Set("oska_event_later", Task("later"), 5min);
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(20min);
  EXPECT_TRUE(Eventually([&] { return cache.ItemCount() == 2; }));
  cache.Stop();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(RunningCache, SnapshotListsLiveEntriesWithWhenTheyCameIn) {
  oska::testing::LogCapture logs;
  base::FakeClock clock;
  RunningCache cache(std::nullopt, 0s, clock, logs.logger());
  const base::WallTime first = clock.Now();
  cache.SetNoExpiration("oska_event_a", Task("a"));
  cache.Set("oska_event_gone", Task("gone"), 1min);
  clock.Advance(2min);
  cache.SetNoExpiration("oska_event_b", Task("b"));
  // A new value under a known key (a state change) keeps its arrival.
  cache.SetNoExpiration("oska_event_a", Task("a2"));
  auto entries = cache.Snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "oska_event_a");
  EXPECT_EQ(entries[0].value, Task("a2"));
  EXPECT_EQ(entries[0].since, first);
  EXPECT_EQ(entries[1].key, "oska_event_b");
  EXPECT_EQ(entries[1].since, first + 2min);
  // Once gone, a key that comes back is new.
  cache.Delete("oska_event_a");
  cache.SetNoExpiration("oska_event_a", Task("a3"));
  EXPECT_EQ(cache.Snapshot()[0].since, first + 2min);
}

TEST(RunningCache, DefaultExpiryApplies) {
  oska::testing::LogCapture logs;
  base::FakeClock clock;
  RunningCache cache(5min, 0s, clock, logs.logger());
  cache.SetDefault("k", Task("k"));
  clock.Advance(4min);
  EXPECT_TRUE(cache.Get("k").has_value());
  clock.Advance(1min);
  EXPECT_FALSE(cache.Get("k").has_value());
  cache.DeleteExpired();
  EXPECT_EQ(cache.ItemCount(), 0u);
}

}  // namespace
}  // namespace oska::store
