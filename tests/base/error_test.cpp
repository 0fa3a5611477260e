#include "base/error.h"

#include <gtest/gtest.h>

#include "base/guard.h"

namespace oska::base {
namespace {

Result<int> Parse(bool good) {
  if (good) return 7;
  return Error("bad input");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  auto good = Parse(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = Parse(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad input");
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(ErrorTest, IsFindsWrappedCause) {
  Error cause("context deadline exceeded");
  Error wrapped("publish failed: context deadline exceeded", cause);
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_TRUE(wrapped.Is("publish failed: context deadline exceeded"));
  EXPECT_FALSE(cause.Is(wrapped));
}

TEST(GuardTest, EscapingExceptionIsReportedWithStack) {
  std::string what, stack;
  bool ok = RunGuarded([] { throw std::runtime_error("boom"); },
                       [&](const std::string& w, const std::string& s) {
                         what = w;
                         stack = s;
                       });
  EXPECT_FALSE(ok);
  EXPECT_EQ(what, "boom");
  EXPECT_FALSE(stack.empty());
  EXPECT_TRUE(RunGuarded([] {}, nullptr));
}

}  // namespace
}  // namespace oska::base
