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

// A value from a task, a server answer or a command's output cannot end the line or start one
// that reads as the agent's own, in either layout, in the message or in a field.
TEST(LoggerTest, ControlCharactersInValuesAreEscapedNotWritten) {
  const std::string forged = "\n2026-01-01 00:00:00.000 [INFO] forged";
  for (Layout layout : {Layout(AgentLayout), Layout(PlainLayout)}) {
    std::string out;
    auto core =
        std::make_shared<Core>(Level::kInfo, layout, [&](std::string_view l) { out.append(l); });
    Logger logger(core);
    logger.WithField("messageId", "m" + forged).Info("value:" + forged + "\r\x1b[2K\t\x7f end");
    ASSERT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("\\n2026-01-01 00:00:00.000 [INFO] forged\\r\\x1b[2K\\t\\x7f end"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("m\\n2026-01-01"), std::string::npos) << out;
  }
  // The user information of URLs never reaches the output; the rest of the text does.
  std::string redacted;
  AppendLogValue(redacted,
                 "repo https://u:s3cret@h:8443/p?x=1 and ftp://anon@h2 or 'rsync://u:p@m/x' "
                 "plain a@b https://h/x@y");
  EXPECT_EQ(redacted,
            "repo https://***@h:8443/p?x=1 and ftp://***@h2 or 'rsync://***@m/x' plain a@b "
            "https://h/x@y");
  // Text without control characters, UTF-8 included, is written as it is.
  std::string plain;
  AppendEscaped(plain, "安全加固成功 a\\b \"q\"");
  EXPECT_EQ(plain, "安全加固成功 a\\b \"q\"");
}

}  // namespace
}  // namespace oska::log
