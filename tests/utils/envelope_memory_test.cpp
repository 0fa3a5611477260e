// What a large junk payload costs the envelope decoder: a pass over its bytes, not a copy of
// it as UTF-32 (four times its size) before the prefix is even read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/logger.h"
#include "support/peak_memory.h"
#include "utils/envelope.h"

namespace oska::utils {
namespace {

long PeakBytes(bool reset) { return oska::testing::PeakResidentBytes("/proc/self", reset); }

TEST(EnvelopeMemoryTest, LargeJunkCostsLessThanTwiceItsSize) {
  constexpr std::size_t kSize = 256u << 20;
  auto publication = std::make_shared<types::Publish>();
  for (const char* junk : {"A", "0"}) {
    SCOPED_TRACE(junk);
    // Base64-looking junk, and junk with a prefix that declares a body far longer than itself.
    std::string payload(kSize, junk[0]);
    if (junk[0] == '0') payload.replace(0, 12, "999999990006");
    const long before = PeakBytes(/*reset=*/true);
    ASSERT_GT(before, 0);
    auto records = GetMsgType(payload, publication, log::Default());
    EXPECT_TRUE(records.empty());
    const std::string masked = MaskEnvelope(payload);
    EXPECT_LT(masked.size(), 200u);
    const long raised = PeakBytes(false) - before;
    // Converting the whole text before reading its prefix cost four times its size; the bound
    // leaves room for one copy and for a sanitizer's allocator, which pads every block.
    EXPECT_LT(raised, static_cast<long>(2 * kSize)) << "peak raised by " << raised << " bytes";
  }
}

}  // namespace
}  // namespace oska::utils
