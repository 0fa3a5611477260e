/*
 * Tests how a handler decides whether a message may start, using a per-type running-count map. The
 * map holds one named counter per supported type. HasConflictEvent applies a row's ConflictRule to
 * the counts of other types, while IsRunning looks only at the message's own type. The tests also
 * check that every type has exactly one handler row whose rule matches the operators' pairwise
 * rule. They check that the two placeholder handlers refuse to start but still answer if their
 * work is run.
 */
#include "msg/event/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "msg/event/event.h"
#include "msg/event/handlers/handlers.h"
#include "support/log_capture.h"
#include "utils/envelope.h"

namespace oska::event {
namespace {

// Statistics with the given types running once each.
utils::CacheStatMap Running(std::initializer_list<std::int64_t> types) {
  // Only table types have entries, so at() throws std::out_of_range if a test passes a code
  // outside the table.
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
      // Any other type waits behind every type except its own and REGISTER. For example,
      // PATCHINSTALL waits behind SCANISSUE but not behind PATCHINSTALL or REGISTER.
      return other != t && other != REGISTER;
  }
}

// The rule a row declares, for every type it may meet running.
bool DeclaredWaits(const HandlerRow& row, std::int64_t other) {
  // One running message of type `other` is enough to show whether the row's rule blocks against
  // it.
  return HasConflictEvent(Running({other}), row.code, row.conflict);
}

TEST(HandlerTable, EveryDeclaredRuleIsTheOperatorsRule) {
  for (const HandlerRow& row : handlers::HandlerFactories()) {
    for (const EventName& other : kEventNames) {
      SCOPED_TRACE(EventNameOrCode(row.code) + " while " + std::string(other.name) + " runs");
      // Checks every row against every type, so a rule that is too loose or too strict for any
      // single pair fails here.
      EXPECT_EQ(DeclaredWaits(row, other.code), Waits(row.code, other.code));
    }
  }
}

TEST(HasConflictEvent, EachKindOfRule) {
  static constexpr std::array<std::int64_t, 3> kUpdateBlockers = {PATCHINSTALL, SCRIPT,
                                                                  AGENTUNINSTALL};
  struct Case {
    const char* name;
    std::int64_t type;
    ConflictRule rule;
    std::initializer_list<std::int64_t> running;
    bool waits;
  };
  const Case cases[] = {
      {"idle host", PATCHINSTALL, ConflictRule::UnlessAlone(), {}, false},
      {"beside a registration", PATCHINSTALL, ConflictRule::UnlessAlone(), {REGISTER}, false},
      {"behind a scan", PATCHINSTALL, ConflictRule::UnlessAlone(), {SCANISSUE}, true},
      {"its own type is left to IsRunning",
       PATCHINSTALL,
       ConflictRule::UnlessAlone(),
       {PATCHINSTALL},
       false},
      {"update beside a config write",
       AGENTUPDATE,
       ConflictRule::WhileAnyOf(kUpdateBlockers),
       {WRITECONFIG},
       false},
      {"update behind a script",
       AGENTUPDATE,
       ConflictRule::WhileAnyOf(kUpdateBlockers),
       {SCRIPT},
       true},
      {"update beside several harmless types",
       AGENTUPDATE,
       ConflictRule::WhileAnyOf(kUpdateBlockers),
       {WRITECONFIG, SCANISSUE, REGISTER},
       false},
      {"config write behind an update",
       WRITECONFIG,
       ConflictRule::UnlessAlone(),
       {AGENTUPDATE},
       true},
      {"registration beside everything",
       REGISTER,
       ConflictRule::Never(),
       {PATCHINSTALL, AGENTUPDATE, SCRIPT, REGISTER},
       false},
      {"placeholder on an idle host", PATCHREMIND, ConflictRule::Always(), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasConflictEvent(Running(c.running), c.type, c.rule), c.waits);
  }
}

TEST(HasConflictEvent, FinishedTypesAndMissingEntriesDoNotBlock) {
  const ConflictRule rule = ConflictRule::UnlessAlone();
  utils::CacheStatMap stats = Running({SCANISSUE});
  // A count brought back to zero is treated like a type that never ran.
  stats.at(SCANISSUE)->Decrement();
  EXPECT_FALSE(HasConflictEvent(stats, PATCHINSTALL, rule));

  utils::CacheStatMap sparse;
  // A null entry is skipped rather than dereferenced, so a map built by hand need not name every
  // type.
  sparse.emplace(SCANISSUE, nullptr);
  EXPECT_FALSE(HasConflictEvent(sparse, PATCHINSTALL, rule));
  // A counter added by hand blocks as soon as its count is above zero.
  sparse.emplace(SCRIPT, std::make_shared<utils::CacheStat>("SCRIPT"));
  sparse.at(SCRIPT)->Increment();
  EXPECT_TRUE(HasConflictEvent(sparse, PATCHINSTALL, rule));
}

// The name reads backwards: IsRunning returns true when the message is free to start. That holds
// for an empty map and for the unlisted code 17, and stops holding once a message of the type is
// counted.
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
    // Every counter starts at zero, so a fresh map blocks nothing.
    EXPECT_EQ(stats.at(e.code)->Count(), 0u);
  }
}

TEST(HandlerTable, EveryTypeHasExactlyOneHandler) {
  std::map<std::int64_t, int> rows;
  for (const HandlerRow& row : handlers::HandlerFactories()) {
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(IsSupportedType(row.code));
    EXPECT_NE(row.make, nullptr);
    // operator[] starts a missing code at 0, so the check below fails both for a type with no row
    // and for a type with two rows.
    ++rows[row.code];
  }
  for (const EventName& e : kEventNames) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(rows[e.code], 1) << "one handler folder must declare this type";
  }
}

TEST(Placeholders, NeverStartButAnswerExampleIfRun) {
  testing::LogCapture captured;
  auto request = std::make_shared<types::Publish>();
  request->Topic = "agent/u-1";
  // The payload carries a password so the log check below can show that the start line hides it.
  request->Payload = R"({"messageId":"m","password":"hunter2"})";
  types::MessageExtend record;
  record.MsgKey = "m-1";
  record.Request = request;

  for (std::int64_t code : {PATCHREMIND, SPUPGRADE}) {
    SCOPED_TRACE(code);
    const HandlerRow* row = nullptr;
    for (const auto& r : handlers::HandlerFactories()) {
      if (r.code == code) row = &r;
    }
    ASSERT_NE(row, nullptr);
    HandlerDeps deps;
    deps.agent_log = captured.logger();
    auto handler = handlers::MakeHandler(*row, deps, 100);
    ASSERT_NE(handler, nullptr);

    utils::CacheStatMap stats = NewCacheStatMap();
    types::ExecutorTask task = handler->Executor(stats, record);
    // Both placeholder types always report a conflict, even on an idle host, so the dispatcher
    // never starts them.
    EXPECT_TRUE(task.HasConflictEvent);
    EXPECT_TRUE(task.IsRunning);
    EXPECT_FALSE(task.RespFunc);
    stats.at(code)->Increment();
    // IsRunning still follows the shared rule: it turns false once a message of the placeholder's
    // own type is counted.
    EXPECT_FALSE(handler->Executor(stats, record).IsRunning);

    ASSERT_TRUE(task.HandlerEventFunc);
    // Dropping the test's reference shows that the returned function keeps its own hold on the
    // handler.
    handler.reset();  // the work keeps its handler alive
    auto out = task.HandlerEventFunc(base::Context::Background(), record);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value(), "example");
  }

  auto entries = captured.Entries();
  // One debug line per placeholder run, in the order of the loop: PATCHREMIND first, then
  // SPUPGRADE.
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
