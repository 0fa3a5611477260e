/*
 * Tests the file helpers against symlinks planted in a temporary directory, checking each time
 * that the link's target keeps its contents. WriteNewFile must only create a path that does not
 * exist yet, and the new file gets mode 0600. OpenOwnFile must not open through a link, and it
 * tightens an existing file to 0600. ReplaceFile writes through a link to its target, keeps the
 * target's mode and leaves no file with ".tmp" in its name.
 */
#include "utils/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scoped.h"

namespace oska::utils {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
// bits. A failed stat is recorded as a test failure, and the zeroed struct then yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SafeFileTest, NewFilesNeverGoThroughWhatIsAlreadyThere) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  const fs::path link = dir.path() / "planted.conf";
  fs::create_symlink(victim, link);

  // Both a symlink and an existing regular file are refused, so the victim's contents are checked
  // to be untouched.
  EXPECT_FALSE(WriteNewFile(link, "[repo]\n").ok());
  EXPECT_FALSE(WriteNewFile(victim, "x").ok());
  EXPECT_EQ(ReadFile(victim), "precious");

  const fs::path fresh = dir.path() / "fresh.conf";
  ::umask(0);  // the explicit mode holds whatever the mask
  // With the mask at zero, only a mode the function sets itself can produce 0600 here, rather than
  // a default of 0666.
  ASSERT_TRUE(WriteNewFile(fresh, "[repo]\n").ok());
  ::umask(022);
  EXPECT_EQ(ReadFile(fresh), "[repo]\n");
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

TEST(SafeFileTest, OwnFilesAreOpenedWithoutFollowingALinkAndTightened) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  const fs::path history = dir.path() / "history";
  fs::create_symlink(victim, history);
  // Even with O_CREAT the link is refused rather than followed to the victim.
  EXPECT_FALSE(OpenOwnFile(history, O_WRONLY | O_APPEND | O_CREAT).ok());
  EXPECT_EQ(ReadFile(victim), "precious");

  fs::remove(history);
  std::ofstream(history) << "old\n";
  ::chmod(history.c_str(), 0666);
  // The file was made 0666 just above, so the 0600 checked afterwards shows that opening tightens
  // an existing file.
  auto fd = OpenOwnFile(history, O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  // O_APPEND keeps the old line, so the expected contents are "old\n" followed by "new\n".
  ASSERT_TRUE(WriteAll(fd->get(), "new\n").ok());
  EXPECT_EQ(ReadFile(history), "old\nnew\n");
  EXPECT_EQ(ModeOf(history), 0600u);
}

TEST(SafeFileTest, ReplaceKeepsModeReplacesALinksTargetAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path real = dir.path() / "grub.cfg";
  std::ofstream(real) << "old contents that are longer than the new ones\n";
  ::chmod(real.c_str(), 0600);
  const fs::path link = dir.path() / "grub2.cfg";
  fs::create_symlink(real, link);

  // Given the link path, ReplaceFile rewrites the link's target, and the link itself stays a
  // symlink. The shorter new text also shows that the old tail is not left behind.
  ASSERT_TRUE(ReplaceFile(link, "new\n").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new\n");
  EXPECT_EQ(ModeOf(real), 0600u);

  const fs::path made = dir.path() / "agent.yaml";
  // For a path that does not exist yet, the mode argument is used, here 0640.
  ASSERT_TRUE(ReplaceFile(made, "base:\n", 0640).ok());
  EXPECT_EQ(ModeOf(made), 0640u);

  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    ++entries;
  }
  // Three entries are grub.cfg, grub2.cfg and agent.yaml, so no temporary file survived either
  // replacement.
  EXPECT_EQ(entries, 3);
  EXPECT_FALSE(ReplaceFile(dir.path(), "x").ok());  // a directory is not replaced
}

}  // namespace
}  // namespace oska::utils
