/*
 * Checks Error, Result and RunGuarded. A Result<T> is built implicitly from either a value or an
 * Error. An Error may wrap a cause that Is() searches, and may carry a numeric code set by
 * WithCode, which returns a changed copy. RunGuarded runs a function, catches what it throws and
 * hands the message and a stack text to a handler.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/guard.h"

namespace oska::base {
namespace {

// Both branches convert implicitly into Result<int>.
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
  // Is matches the error's own text and the wrapped cause, but only downward: a cause does not
  // know the error that wraps it.
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_TRUE(wrapped.Is("publish failed: context deadline exceeded"));
  EXPECT_FALSE(cause.Is(wrapped));
}

TEST(ErrorTest, AnswerCodeTravelsWithTheErrorAndKeepsItsText) {
  Error plain("disk full");
  EXPECT_EQ(plain.code(), 0);
  Error coded = Error("解析JSON出错", plain).WithCode(20402);
  EXPECT_EQ(coded.code(), 20402);
  EXPECT_EQ(coded.text(), "解析JSON出错");
  EXPECT_TRUE(coded.Is("disk full"));
  // WithCode leaves the receiver alone; the code lives only on the returned copy.
  EXPECT_EQ(plain.WithCode(20001).code(), 20001);
  EXPECT_EQ(plain.code(), 0);  // the original is unchanged
  Result<int> r = Error("x").WithCode(20003);
  EXPECT_EQ(r.error().code(), 20003);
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
  // When nothing is thrown RunGuarded returns true, and a null handler is accepted because nothing
  // has to be reported.
  EXPECT_TRUE(RunGuarded([] {}, nullptr));
}

}  // namespace
}  // namespace oska::base
