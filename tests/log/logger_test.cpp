#include "log/logger.h"

#include <gtest/gtest.h>

namespace oska::log {
namespace {

TEST(LoggerTest, LayoutSortsFieldsAndFiltersLevels) {
  std::vector<std::string> lines;
  auto core = std::make_shared<Core>(Level::kWarning, AgentLayout,
                                     [&](std::string_view l) { lines.emplace_back(l); });
  core->AddHook([](Entry& e) { e.Set("source", std::string(e.where.file_name())); });
  Logger logger(core);
  logger.WithField("messageId", 42).WithField("@sourceSetBy", "agent-server").Warnf("n={}", 3);
  logger.Info("dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(" [WARNING] [agent-server] [42] [oska-agent/tests/log/logger_test.cpp] n=3\n"),
      std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace oska::log
