/*
 * Checks CacheStat, a named counter paired with a set of message IDs. Each ID is listed once
 * however often it is set, removing an unknown ID changes nothing, and the count clamps at zero
 * instead of wrapping. Four threads counting in and out concurrently must leave both the count and
 * the list empty.
 */
#include "utils/cache_stat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace oska::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CacheStat, MessageIDsAreListedOnceAndRemovedCompletely) {
  CacheStat stat("SCRIPT");
  EXPECT_EQ(stat.Name(), "SCRIPT");
  stat.SetMessageID("a");
  stat.SetMessageID("b");
  // Setting "a" a second time does not list it twice.
  stat.SetMessageID("a");
  EXPECT_THAT(stat.GetMessageIDs(), ElementsAre("a", "b"));

  stat.RemoveMessageID("missing");
  EXPECT_THAT(stat.GetMessageIDs(), ElementsAre("a", "b"));
  stat.RemoveMessageID("a");
  EXPECT_THAT(stat.GetMessageIDs(), ElementsAre("b"));
  stat.RemoveMessageID("b");
  EXPECT_THAT(stat.GetMessageIDs(), IsEmpty());
}

TEST(CacheStat, CountNeverWrapsBelowZero) {
  CacheStat stat("SCRIPT");
  // Decrementing at zero leaves 0; the unsigned count does not wrap.
  stat.Decrement();
  EXPECT_EQ(stat.Count(), 0u);
  stat.Increment();
  stat.Increment();
  EXPECT_EQ(stat.Count(), 2u);
  stat.Decrement();
  stat.Decrement();
  stat.Decrement();
  EXPECT_EQ(stat.Count(), 0u);
}

TEST(CacheStat, WorkersCountingInAndOutConcurrentlyBalance) {
  CacheStat stat("SCRIPT");
  std::vector<std::thread> workers;
  // Four threads each run 1000 rounds with their own ID. The interleaved reads race against the
  // writes, and after the joins every increment has been matched by a decrement.
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&stat, t] {
      const std::string id = "m" + std::to_string(t);
      for (int i = 0; i < 1000; ++i) {
        stat.Increment();
        stat.SetMessageID(id);
        (void)stat.Count();
        (void)stat.GetMessageIDs();
        stat.Decrement();
        stat.RemoveMessageID(id);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(stat.Count(), 0u);
  EXPECT_THAT(stat.GetMessageIDs(), IsEmpty());
}

}  // namespace
}  // namespace oska::utils
