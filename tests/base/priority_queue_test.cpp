/*
 * Tests PriorityQueue ordering and capacity. Drain pops until Pop yields an empty optional. The
 * randomized test checks every pop against the largest value in a plain vector model. The capacity
 * test fills a 50-slot queue and checks the refusal. A capacity of 0 accepts every push made in
 * these tests.
 */
#include "base/priority_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace oska::base {
namespace {

struct Item {
  int priority;
  std::string name;
};

struct ByPriority {
  // True when a has the higher priority; the order test shows that higher priorities leave first.
  bool operator()(const Item& a, const Item& b) const { return a.priority > b.priority; }
};

std::vector<std::string> Drain(PriorityQueue<Item, ByPriority>& q) {
  std::vector<std::string> out;
  while (auto item = q.Pop()) out.push_back(item->name);
  return out;
}

TEST(PriorityQueueTest, HigherFirstAndArrivalOrderAmongEquals) {
  PriorityQueue<Item, ByPriority> q(0);
  for (const Item& item : std::vector<Item>{{0, "low-1"},
                                            {100, "high-1"},
                                            {50, "mid"},
                                            {0, "low-2"},
                                            {100, "high-2"},
                                            {0, "low-3"}}) {
    ASSERT_TRUE(q.Push(item).ok());
  }
  // Of the two items at 100, high-1 arrived first and so heads the queue: equal priorities keep
  // their arrival order.
  EXPECT_EQ(q.Peek()->name, "high-1");
  EXPECT_EQ(Drain(q),
            (std::vector<std::string>{"high-1", "high-2", "mid", "low-1", "low-2", "low-3"}));
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_TRUE(q.Empty());
}

TEST(PriorityQueueTest, MatchesASortAcrossInterleavedPushesAndPops) {
  // The fixed seed makes the run repeatable. About two thirds of the steps push, and a pop only
  // happens when the model is non-empty.
  std::mt19937 rng(7);
  PriorityQueue<int> q(0);
  std::vector<int> model;
  for (int step = 0; step < 2000; ++step) {
    if (model.empty() || rng() % 3 != 0) {
      int v = static_cast<int>(rng() % 50);
      ASSERT_TRUE(q.Push(v).ok());
      model.push_back(v);
    } else {
      auto max = std::max_element(model.begin(), model.end());
      // With its default order, PriorityQueue<int> yields the largest value first, matching
      // max_element.
      ASSERT_EQ(q.Pop(), *max);
      model.erase(max);
    }
    ASSERT_EQ(q.Size(), model.size());
  }
}

TEST(PriorityQueueTest, RefusesPushBeyondCapacity) {
  PriorityQueue<int> q(50);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Push(i).ok());
  Status full = q.Push(99);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), kQueueFullText);
  EXPECT_EQ(q.Size(), 50u);
  // The refused push left the queue untouched: 49 is still on top, and the slot freed by popping
  // it takes 99.
  EXPECT_EQ(q.Pop(), 49);
  EXPECT_TRUE(q.Push(99).ok());
  EXPECT_EQ(q.Pop(), 99);
}

}  // namespace
}  // namespace oska::base
