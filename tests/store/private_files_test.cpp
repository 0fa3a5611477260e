// What another local user can reach of the store: nothing, whatever modes LevelDB gives its
// files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "store/fixtures.h"
#include "store/service.h"
#include "support/log_capture.h"

namespace oska::store {
namespace {

namespace fs = std::filesystem;

// Permission bits of p, special bits included; a failed stat records a failure, and the zeroed
// struct then yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StorePrivacyTest, TaskRecordsSitInDirectoriesOnlyTheAgentMayEnter) {
  testing::TempDir root;
  oska::testing::ScopedEnv home("OSKA_AGENT_HOME", root.path().string());
  ::umask(022);
  oska::testing::LogCapture log;
  const fs::path fresh = root.path() / "var" / "db";
  // An older install left its store open to everyone.
  const fs::path old = root.path() / "old" / "db";
  // Both kDBName and its parent are made ahead of time and opened to 0755.
  fs::create_directories(old / std::string(kDBName));
  ::chmod(old.c_str(), 0755);
  ::chmod((old / std::string(kDBName)).c_str(), 0755);
  // fresh does not exist yet and old has loose modes; registering and saving a task must leave
  // both levels at 0700 in either case.
  for (const fs::path& dir : {fresh, old}) {
    SCOPED_TRACE(dir.string());
    {
      auto service = Service::RegisterCacheMust(std::nullopt, std::chrono::minutes(20),
                                                dir.string(), log.logger());
      ASSERT_TRUE(service.ok()) << service.error().text();
      types::MessageExtend task = testing::Task("m1");
      task.Body = R"({"script":"c2VjcmV0"})";
      ASSERT_TRUE((*service)->SetNoExpiration(task.MsgType, "m1", task).ok());
    }
    // Checked after the service goes out of scope at the end of the block.
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / std::string(kDBName)), 0700u);
  }
}

}  // namespace
}  // namespace oska::store
