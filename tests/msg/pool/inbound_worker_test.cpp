// The inbound worker's byte bound, with the worker held inside one publication so that the
// queue's state is exact at each step.
#include "msg/pool/inbound_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::pool {
namespace {

mqtt::Publication Sized(const std::string& name, std::size_t bytes) {
  mqtt::Publication p;
  p.topic = name;
  p.payload = std::make_shared<const std::string>(bytes, 'x');
  return p;
}

TEST(InboundWorkerTest, DropsWhatPassesTheByteBoundWithOneLineForEachRunOfDrops) {
  constexpr std::size_t kBound = 1u << 20;
  oska::testing::LogCapture logs;
  base::Mutex mu;
  std::vector<std::string> applied;
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  bool first = true;
  InboundWorker worker(
      [&](const mqtt::Publication& p) {
        {
          base::MutexLock lock(mu);
          applied.push_back(p.topic);
        }
        if (std::exchange(first, false)) {
          entered.set_value();
          release_future.wait();  // the hold point: the worker is busy with "a"
        }
      },
      [](const std::string&, const std::string&) {}, logs.logger(), kBound);

  // In hand, and larger than the bound: an empty queue takes anything.
  ASSERT_TRUE(worker.Post(Sized("a", 2 * kBound)));
  entered.get_future().wait();
  // The queue is empty while "a" is applied, so "b" is taken whatever "a" holds.
  EXPECT_TRUE(worker.Post(Sized("b", kBound / 2)));
  EXPECT_FALSE(worker.Post(Sized("c", kBound)));
  EXPECT_FALSE(worker.Post(Sized("d", 0)));  // even an empty one: the queue is past its bound
  EXPECT_EQ(worker.Dropped(), 2u);
  EXPECT_EQ(logs.WithPrefix("inbound queue full").size(), 1u);

  release.set_value();
  ASSERT_TRUE(oska::testing::Eventually([&] { return worker.QueuedBytes() == 0; }));
  EXPECT_TRUE(worker.Post(Sized("e", 10)));
  worker.Stop();  // applies what is queued
  EXPECT_EQ(applied, (std::vector<std::string>{"a", "b", "e"}));
  const auto again = logs.WithPrefix("inbound queue takes publications again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].message.find("2 dropped"), std::string::npos) << again[0].message;
  EXPECT_FALSE(worker.Post(Sized("late", 1))) << "taken after Stop";
}

}  // namespace
}  // namespace oska::pool
