// Whether the dispatcher's loops still move work: the rule on its own, and a consumer really
// stuck inside a store write while the broker and the store are real.
#include "msg/pool/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "mqtt/run.h"
#include "msg/pool/distribute.h"
#include "store/cache.h"
#include "store/db/leveldb.h"
#include "store/service.h"
#include "support/log_capture.h"
#include "support/mosquitto_fixture.h"
#include "support/scoped.h"
#include "support/server_side.h"
#include "support/store_faults.h"

namespace oska::pool {
namespace {

using namespace std::chrono_literals;

TEST(LoopLivenessTest, OnlyALoopThatEndedOrIsBusyTooLongIsWedged) {
  // A fixed wall time, so every age below is an exact number.
  const base::WallTime t0{std::chrono::hours(1000)};
  LoopLiveness none;
  // A tracker with no loops has nothing to report.
  EXPECT_EQ(none.Wedged(t0, 1s), "");

  LoopLiveness l;
  const auto a = l.Add("consumer 0");
  const auto b = l.Add("queue loop");
  // Added loops that never went busy count as waiting, however much time passes.
  EXPECT_EQ(l.Wedged(t0 + 1h, 1s), "") << "idle loops wait for work";

  l.Busy(a, t0);
  EXPECT_EQ(l.Wedged(t0 + 1s, 1s), "");
  // Being busy for exactly the limit is allowed. At 2s against a 1s limit, the report names the
  // loop and its age.
  EXPECT_EQ(l.Wedged(t0 + 2s, 1s), "consumer 0 has been busy for 2s");
  EXPECT_EQ(l.Wedged(t0 - 1h, 1s), "") << "a clock set back never ages a pass";
  l.Idle(a);
  EXPECT_EQ(l.Wedged(t0 + 1h, 1s), "");

  { BusyPass pass(l, b, t0); }
  EXPECT_EQ(l.Wedged(t0 + 1h, 1s), "") << "a pass ends with its scope";
  // An ended loop is reported no matter what time is passed in.
  l.Ended(b);
  EXPECT_EQ(l.Wedged(t0, 1s), "queue loop has ended");
}

TEST(DispatcherLivenessTest, AConsumerStuckInAStoreWriteIsReportedUntilItMovesAgain) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  testing::TempDir dir;
  testing::LogCapture logs;
  // The fake clock means a stuck write only ages when the test advances it.
  base::FakeClock clock;
  base::SeededRandom random{11};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());

  config::AgentOptions options;
  options.Config = (dir.path() / "agent.yaml").string();
  options.AgentConfig =
      testing::AgentConfigFor(**broker, {.uuid = "agent-1", .db_path = dir.path()});
  testing::Inbox inbox;
  auto server = testing::StartServerSession(**broker, "server/return", inbox, ctx);
  ASSERT_NE(server, nullptr);

  // The store's writes stop at this gate while it is shut.
  testing::FaultEnv gate;
  Hooks hooks;
  hooks.open_store =
      [&](const std::string& path,
          const log::Logger& logger) -> base::Result<std::shared_ptr<store::Service>> {
    // The database opens through the gate, so that shutting the gate holds its writes.
    auto db = store::db::Open(path, logger, {.env = &gate});
    if (!db.ok()) return db.error();
    return std::make_shared<store::Service>(
        std::make_unique<store::RunningCache>(std::nullopt, 0ns, clock, logger),
        std::move(db).value(), logger);
  };
  hooks.run_session = [&](const base::ContextPtr& c, const std::string& path,
                          const config::AgentConfig& config, const log::Logger& logger) {
    mqtt::RunOptions o;
    o.random = &random;
    o.backoff = testing::FastBackoff();
    o.subscribe_pause = 50ms;
    return mqtt::Run(c, path, config, logger, o);
  };
  hooks.clock = &clock;
  hooks.random = &random;
  // Capacity 1, with five consumers registered below.
  auto d =
      Distribute::newDistribute(ctx, 1, options.Config, options, logs.logger(), nullptr, hooks);
  ASSERT_TRUE(d.ok()) << d.error().text();
  (*d)->RegisterEventMust();
  (*d)->RegisterConsumerMust(ctx, 5);
  (*d)->RegisterRouterMust(ctx);
  EXPECT_EQ((*d)->WedgedLoop(1min), "");

  // The gate is shut before publishing so that the task's first store write blocks.
  gate.Shut();
  const std::string body = R"({"messageId":"m1"})";
  mqtt::Publication p;
  p.qos = 1;
  p.topic = "agent/agent-1";
  p.payload =
      std::make_shared<const std::string>(fmt::format("{:08d}{:04d}{}", body.size(), 6, body));
  p.properties.user_properties = {{"messageId", "m1"}, {"tag", "t-m1"}};
  ASSERT_TRUE(server->Publish(ctx, p).ok());
  // Real time passes while waiting, but the fake clock has not moved.
  ASSERT_TRUE(gate.WaitHeld(1, 20s)) << "the task never reached the store";

  // A write that is held but has not yet aged is not reported.
  EXPECT_EQ((*d)->WedgedLoop(1min), "") << "not stuck for long yet";
  // 61 seconds is past the one-minute limit, so the busy consumer must now be reported with that
  // age.
  clock.Advance(61s);
  EXPECT_NE((*d)->WedgedLoop(1min).find("has been busy for 61s"), std::string::npos)
      << (*d)->WedgedLoop(1min);

  // Once the write completes, the pass ends and the report must clear.
  gate.Open();
  EXPECT_TRUE(testing::Eventually([&] { return (*d)->WedgedLoop(1min).empty(); }, 20s))
      << (*d)->WedgedLoop(1min);

  // The context is cancelled first, and then the dispatcher is released and the server session
  // disconnected.
  cancel();
  (*d)->Release(base::Context::Background());
  (void)server->Disconnect(base::Context::Background());
}

}  // namespace
}  // namespace oska::pool
