#include "msg/event/handler.h"

#include <gtest/gtest.h>

#include <set>

#include "msg/event/event.h"
#include "msg/event/handlers/handlers.h"
#include "utils/envelope.h"

namespace oska::event {
namespace {

// Statistics with the given types running once each.
utils::CacheStatMap Running(std::initializer_list<std::int64_t> types) {
  utils::CacheStatMap stats = NewCacheStatMap();
  for (std::int64_t t : types) stats.at(t)->Increment();
  return stats;
}

// The rule as the server's operators know it, written out pair by pair: may a message of type
// `t` start while one of type `other` runs?
bool Waits(std::int64_t t, std::int64_t other) {
  switch (t) {
    case REGISTER:
      return false;
    case PATCHREMIND:
    case SPUPGRADE:
      return true;
    case AGENTUPDATE:
      return other == PATCHINSTALL || other == SCRIPT || other == AGENTUNINSTALL;
    case AGENTUNINSTALL:
      return other == PATCHINSTALL || other == SCRIPT || other == AGENTUPDATE;
    default:
      return other != t && other != REGISTER;
  }
}

TEST(HasConflictEvent, EveryTypeAgainstEveryOtherRunningType) {
  for (const EventName& t : kEventNames) {
    for (const EventName& other : kEventNames) {
      SCOPED_TRACE(std::string(t.name) + " while " + std::string(other.name) + " runs");
      EXPECT_EQ(HasConflictEvent(Running({other.code}), t.code), Waits(t.code, other.code));
    }
  }
}

TEST(HasConflictEvent, NamedCases) {
  struct Case {
    const char* name;
    std::int64_t type;
    std::initializer_list<std::int64_t> running;
    bool waits;
  };
  const Case cases[] = {
      {"idle host", PATCHINSTALL, {}, false},
      {"beside a registration", PATCHINSTALL, {REGISTER}, false},
      {"behind a scan", PATCHINSTALL, {SCANISSUE}, true},
      {"update beside a config write", AGENTUPDATE, {WRITECONFIG}, false},
      {"config write behind an update", WRITECONFIG, {AGENTUPDATE}, true},
      {"uninstall behind an update", AGENTUNINSTALL, {AGENTUPDATE}, true},
      {"update beside several harmless types",
       AGENTUPDATE,
       {WRITECONFIG, SCANISSUE, REGISTER},
       false},
      {"registration beside everything",
       REGISTER,
       {PATCHINSTALL, AGENTUPDATE, SCRIPT, REGISTER},
       false},
      {"placeholder on an idle host", PATCHREMIND, {}, true},
      {"placeholder on an idle host", SPUPGRADE, {}, true},
      {"unknown type never starts", 17, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasConflictEvent(Running(c.running), c.type), c.waits);
  }
}

TEST(HasConflictEvent, FinishedTypesAndMissingEntriesDoNotBlock) {
  utils::CacheStatMap stats = Running({SCANISSUE});
  stats.at(SCANISSUE)->Decrement();
  EXPECT_FALSE(HasConflictEvent(stats, PATCHINSTALL));

  utils::CacheStatMap sparse;
  sparse.emplace(SCANISSUE, nullptr);
  EXPECT_FALSE(HasConflictEvent(sparse, PATCHINSTALL));
  sparse.emplace(SCRIPT, std::make_shared<utils::CacheStat>("SCRIPT"));
  sparse.at(SCRIPT)->Increment();
  EXPECT_TRUE(HasConflictEvent(sparse, PATCHINSTALL));
}

TEST(IsRunning, TrueOnlyWhileNoMessageOfTheSameTypeRuns) {
  utils::CacheStatMap stats = Running({PATCHINSTALL, REGISTER});
  EXPECT_FALSE(IsRunning(stats, PATCHINSTALL));
  EXPECT_FALSE(IsRunning(stats, REGISTER));
  EXPECT_TRUE(IsRunning(stats, SCRIPT));
  stats.at(PATCHINSTALL)->Decrement();
  EXPECT_TRUE(IsRunning(stats, PATCHINSTALL));
  EXPECT_TRUE(IsRunning(utils::CacheStatMap{}, PATCHINSTALL));
  EXPECT_TRUE(IsRunning(stats, 17));
}

TEST(NewCacheStatMap, OneNamedEntryPerSupportedType) {
  utils::CacheStatMap stats = NewCacheStatMap();
  ASSERT_EQ(stats.size(), kEventNames.size());
  for (const EventName& e : kEventNames) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(stats.at(e.code), nullptr);
    EXPECT_EQ(stats.at(e.code)->Name(), e.name);
    EXPECT_EQ(stats.at(e.code)->Count(), 0u);
  }
}

class CapturedLog {
 public:
  CapturedLog()
      : core_(std::make_shared<log::Core>(log::Level::kTrace, log::PlainLayout,
                                          [](std::string_view) {})) {
    core_->AddHook([this](log::Entry& e) {
      base::MutexLock lock(mu_);
      entries_.push_back(e);
    });
  }
  log::Logger logger() const { return log::Logger(core_); }
  std::vector<log::Entry> entries() {
    base::MutexLock lock(mu_);
    return entries_;
  }

 private:
  std::shared_ptr<log::Core> core_;
  base::Mutex mu_;
  std::vector<log::Entry> entries_ GUARDED_BY(mu_);
};

TEST(HandlerFactories, EveryListedTypeIsSupportedAndListedOnce) {
  std::set<std::int64_t> seen;
  for (const handlers::HandlerEntry& entry : handlers::HandlerFactories()) {
    SCOPED_TRACE(entry.code);
    EXPECT_TRUE(IsSupportedType(entry.code));
    EXPECT_TRUE(seen.insert(entry.code).second);
    EXPECT_NE(entry.make, nullptr);
  }
  EXPECT_TRUE(seen.count(PATCHREMIND));
  EXPECT_TRUE(seen.count(SPUPGRADE));
}

TEST(Placeholders, NeverStartButAnswerExampleIfRun) {
  CapturedLog captured;
  auto request = std::make_shared<types::Publish>();
  request->Topic = "agent/u-1";
  request->Payload = R"({"messageId":"m","password":"hunter2"})";
  types::MessageExtend record;
  record.MsgKey = "m-1";
  record.Request = request;

  for (std::int64_t code : {PATCHREMIND, SPUPGRADE}) {
    SCOPED_TRACE(code);
    const handlers::HandlerEntry* entry = nullptr;
    for (const auto& e : handlers::HandlerFactories()) {
      if (e.code == code) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    auto handler = handlers::MakeHandler(*entry, nullptr, captured.logger(), 100);
    ASSERT_NE(handler, nullptr);

    utils::CacheStatMap stats = NewCacheStatMap();
    types::ExecutorTask task = handler->Executor(stats, record);
    EXPECT_TRUE(task.HasConflictEvent);
    EXPECT_TRUE(task.IsRunning);
    EXPECT_FALSE(task.RespFunc);
    stats.at(code)->Increment();
    EXPECT_FALSE(handler->Executor(stats, record).IsRunning);

    ASSERT_TRUE(task.HandlerEventFunc);
    handler.reset();  // the work keeps its handler alive
    auto out = task.HandlerEventFunc(base::Context::Background(), record);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value(), "example");
  }

  auto entries = captured.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const log::Entry& e : entries) {
    EXPECT_EQ(e.message, "start handler event!");
    EXPECT_EQ(e.level, log::Level::kDebug);
    ASSERT_NE(e.Find("request"), nullptr);
    EXPECT_EQ(*e.Find("request"), utils::PublicationForLog(*request));
    // A task payload can carry credentials; the start line never shows it.
    EXPECT_EQ(e.Find("request")->find("hunter2"), std::string::npos);
  }
  // The reminder carries its type and the pool's capacity; the upgrade placeholder is made bare.
  ASSERT_NE(entries[0].Find("eventType"), nullptr);
  EXPECT_EQ(*entries[0].Find("eventType"), "PATCHREMIND");
  ASSERT_NE(entries[0].Find("poolCap"), nullptr);
  EXPECT_EQ(*entries[0].Find("poolCap"), "100");
  EXPECT_EQ(entries[1].Find("eventType"), nullptr);
}

}  // namespace
}  // namespace oska::event
