/*
 * Checks the Random interface through CryptoRandom() and SeededRandom. Between includes both ends,
 * equal seeds give equal streams, and empty, single-value or reversed ranges return an answer
 * instead of throwing.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace oska::base {
namespace {

TEST(RandomTest, BetweenStaysInClosedRangeAndReachesBothEnds) {
  // CryptoRandom() returns a shared instance while the seeded one is allocated here, which is why
  // only the latter is deleted.
  for (Random* r : std::initializer_list<Random*>{&CryptoRandom(), new SeededRandom(42)}) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      auto v = r->Between(5, 9);
      ASSERT_GE(v, 5);
      ASSERT_LE(v, 9);
      seen.insert(v);
    }
    // With 2000 draws over five values, a missing end would point to an off-by-one error, not to
    // chance.
    EXPECT_EQ(seen.size(), 5u);
    if (r != &CryptoRandom()) delete r;
  }
}

TEST(RandomTest, SeededIsRepeatable) {
  SeededRandom a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST(RandomTest, DegenerateRangesAnswerWithoutThrowing) {
  SeededRandom r(3);
  // Uniform(0) returns 0 instead of failing; Uniform(1) has only 0 to give.
  EXPECT_EQ(r.Uniform(0), 0u);
  EXPECT_EQ(r.Uniform(1), 0u);
  EXPECT_EQ(r.Between(4, 4), 4);
  for (int i = 0; i < 100; ++i) {
    auto v = r.Between(9, 5);  // reversed bounds are read as [5, 9]
    ASSERT_GE(v, 5);
    ASSERT_LE(v, 9);
  }
}

}  // namespace
}  // namespace oska::base
