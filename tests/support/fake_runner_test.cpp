/*
 * Tests how FakeRunner treats a command or launch it has no answer for. In strict mode it adds a
 * nonfatal test failure and returns an error, but still records the call. Permissive mode, or an
 * AnswerOthers function, supplies an answer instead. EXPECT_NONFATAL_FAILURE catches each expected
 * failure, so this test itself still passes.
 */
#include "support/fake_runner.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace oska::testing {
namespace {

TEST(FakeRunnerTest, StrictFailsTheTestOnACommandItWasNotToldAbout) {
  FakeRunner runner(FakeRunner::kStrict);
  runner.Answer("rpm -q bash", FakeRunner::Ok("bash-5.1"));
  auto ctx = base::Context::Background();

  EXPECT_EQ(runner.RunCmdSysctl(ctx, "rpm -q bash", 10).std_out, "bash-5.1");
  utils::CmdResult unknown;
  // EXPECT_NONFATAL_FAILURE takes a statement, so the result is assigned to a variable declared
  // outside it. The failure message only has to contain the given text, which names the full
  // command line.
  EXPECT_NONFATAL_FAILURE(unknown = runner.RunCmdSysctl(ctx, "rm -rf /var/lib/x", 10),
                          "unexpected command: rm -rf /var/lib/x");
  EXPECT_TRUE(unknown.error.has_value());
  EXPECT_NE(unknown.exit_code, 0);

  utils::LaunchPlan plan;
  plan.program = "/bin/sh";
  utils::LaunchOutcome launched;
  EXPECT_NONFATAL_FAILURE(launched = runner.Launch(plan, ctx), "unexpected launch of /bin/sh");
  EXPECT_TRUE(launched.start_error.has_value());
  EXPECT_FALSE(launched.exited);

  // Both are recorded all the same, so that the test can show what ran.
  EXPECT_EQ(runner.Commands(), (std::vector<std::string>{"rpm -q bash", "rm -rf /var/lib/x"}));
  EXPECT_EQ(runner.Launches().size(), 1u);
}

TEST(FakeRunnerTest, PermissiveAndAnswerOthersTakeWhatStrictRefuses) {
  auto ctx = base::Context::Background();
  FakeRunner permissive(FakeRunner::kPermissive);
  auto ok = permissive.RunCmdSysctl(ctx, "anything", 10);
  EXPECT_FALSE(ok.error.has_value());
  utils::LaunchPlan plan;
  plan.program = "/bin/true";
  EXPECT_TRUE(permissive.Launch(plan, ctx).exited);

  FakeRunner strict(FakeRunner::kStrict);
  // The function receives the recorded Call, so echoing c.command as output shows that the
  // unanswered command reached it: "dnf makecache" comes back with exit code 3.
  strict.AnswerOthers([](const FakeRunner::Call& c) { return FakeRunner::Exit(3, c.command); });
  auto answered = strict.RunCmdSysctl(ctx, "dnf makecache", 10);
  EXPECT_EQ(answered.exit_code, 3);
  EXPECT_EQ(answered.std_out, "dnf makecache");
}

}  // namespace
}  // namespace oska::testing
