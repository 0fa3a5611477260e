// What a large junk payload costs the envelope decoder: a pass over its bytes, not a copy of
// it as UTF-32 (four times its size) before the prefix is even read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/peak_memory.h"
#include "utils/envelope.h"

// The bounds below measure what the code keeps resident. AddressSanitizer's quarantine keeps
// every freed block resident as well, which would count the decoder's temporary buffers as
// peak; without it, the sanitizer still checks every access.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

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

// A body that is a task (it has its messageId) but whose JSON tree would cost tens of times its
// size: wide and deep nesting alike are read with no tree.
TEST(EnvelopeMemoryTest, BracketBodiesCostAboutTheirOwnSize) {
  constexpr std::size_t kSize = 16u << 20;
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
  };
  std::string wide = R"({"messageId":"w","a":[)";
  while (wide.size() < kSize) wide += "[[]],";
  wide += "[]]}";
  std::string deep = R"({"messageId":"d","a":)";
  deep += std::string(kSize / 2, '[') + std::string(kSize / 2, ']') + "}";
  std::vector<Case> cases;
  cases.push_back({"wide", std::move(wide), true});
  cases.push_back({"deep", std::move(deep), true});
  auto publication = std::make_shared<types::Publish>();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plaintext = fmt::format("{:08}0004{}", c.body.size(), c.body);
    c.body.clear();
    c.body.shrink_to_fit();
    const long before = PeakBytes(/*reset=*/true);
    ASSERT_GT(before, 0);
    {
      auto records = GetMsgType(plaintext, publication, log::Default());
      EXPECT_EQ(records.size(), c.decodes ? 1u : 0u);
      const std::string masked = MaskEnvelope(plaintext);
      EXPECT_LE(masked.size(), plaintext.size() + 64);
    }
    const long raised = PeakBytes(false) - before;
    // The record's copy of the body, the masked form and the decoder's string of the body: a
    // tree of either body took over 30 times its size.
    EXPECT_LT(raised, static_cast<long>(4 * kSize)) << "peak raised by " << raised << " bytes";
  }
}

}  // namespace
}  // namespace oska::utils
