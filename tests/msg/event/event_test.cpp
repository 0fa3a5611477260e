/*
 * Checks the event-type table against the server's codes, and checks the lookups built on it:
 * name, support and priority. Each of these must agree with the table for every listed code and
 * reject every code outside it.
 */
#include "msg/event/event.h"

#include <gtest/gtest.h>

#include <set>

namespace oska::event {
namespace {

// The pairs are in table order, so an index check catches a reordered entry as well as a renamed
// or missing one.
TEST(EventNames, NamesAndCodesAreTheServersVocabulary) {
  const std::vector<std::pair<std::int64_t, std::string_view>> want = {
      {2, "CONFIG_DIFF"},
      {3, "WRITECONFIG"},
      {4, "PATCHINSTALL"},
      {5, "PATCHUPDATE"},
      {6, "SCRIPT"},
      {7, "CONFIGREMIND"},
      {8, "PATCHREMIND"},
      {9, "AGENTUPDATE"},
      {10, "AGENTUNINSTALL"},
      {11, "PATCHROllBACK"},
      {12, "REGISTER"},
      {13, "SPUPGRADE"},
      {14, "SCANISSUE"},
      {15, "MONITORSCRIPT"},
      {16, "REPOMIRROR"},
      {23, "OSREGISTER"},
      {31, "OSSWITCH"},
      {32, "SECURITYREINFORCEINSTALL"},
      {33, "SECURITYREINFORCEUNINSTALL"},
      {34, "SECURITYREINFORCEUPDATE"},
      {35, "SECURITYREINFORCESCAN"},
      {36, "SECURITYREINFORCEEXEC"},
      {37, "SECURITYREINFORCEUNDO"},
  };
  ASSERT_EQ(kEventNames.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(kEventNames[i].code, want[i].first);
    EXPECT_EQ(kEventNames[i].name, want[i].second);
    EXPECT_EQ(GetEventName(want[i].first), want[i].second);
    EXPECT_TRUE(IsSupportedType(want[i].first));
  }
}

TEST(EventNames, CodesOutsideTheTableHaveNoNameAndAreUnsupported) {
  // Includes the gaps between table codes (17 to 22, 24 to 30) and both ends, so the lookups
  // cannot be plain range checks.
  for (std::int64_t code : {-1, 0, 1, 17, 18, 22, 24, 30, 38, 100, 9999}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(GetEventName(code), std::nullopt);
    EXPECT_FALSE(IsSupportedType(code));
  }
}

TEST(EventNames, OnlyRegistrationJumpsTheQueue) {
  for (const EventName& e : kEventNames) {
    SCOPED_TRACE(e.name);
    // REGISTER is the only type with priority 100; every other listed type, and the unlisted code
    // 17, gets 0.
    EXPECT_EQ(GetPriority(e.code), e.code == REGISTER ? 100 : 0);
  }
  EXPECT_EQ(GetPriority(17), 0);
}

}  // namespace
}  // namespace oska::event
