/*
 * Tests loading and writing the payload key file. LoadPayloadKey accepts only a regular file
 * readable by its owner alone, with exactly two lines: a 32-character key and a 16-character IV of
 * letters and digits. Its errors name the path and never echo the secret. WritePayloadKeyFile
 * creates a fresh key at mode 0600 and refuses to replace one. The fixture gives each test its own
 * directory and unsets the install-root variable afterwards, so PayloadKeyPath in one test cannot
 * see another test's root.
 */
#include "utils/payload_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/paths.h"

namespace oska::utils {
namespace {

namespace fs = std::filesystem;

// 32 letters and digits, the key length the loader requires.
const std::string kKeyLine = "k3Y9aZ0qLm2Pw8Rt5Vx7Nb4Hc6Jd1Fg0";
// 16 letters and digits, the IV length the loader requires.
const std::string kIvLine = "iV4s8Ue2Wo6Qy0Tz";

class PayloadKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and separate tests out of each other's
    // directory; remove_all clears anything left by an earlier crashed run.
    dir_ = fs::path(::testing::TempDir()) /
           ("payload_key_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // WrittenFileLoadsFromTheInstallRoot sets this variable, and a later test would otherwise
    // resolve PayloadKeyPath under a deleted directory.
    unsetenv(std::string(base::kInstallRootEnv).c_str());
    fs::remove_all(dir_);
  }

  fs::path WriteFile(const std::string& content, mode_t mode = 0600) {
    fs::path p = dir_ / "payload.key";
    // A previous case may have left the file at 0400, which a non-root writer could not reopen, so
    // it is deleted first.
    fs::remove(p);
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path dir_;
};

TEST_F(PayloadKeyTest, ContentChecks) {
  struct Case {
    std::string name;
    std::string content;
    // A substring that must appear in the error text.
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"two lines with final newline", kKeyLine + "\n" + kIvLine + "\n", ""},
      {"two lines without final newline", kKeyLine + "\n" + kIvLine, ""},
      {"empty", "", "empty"},
      {"key only", kKeyLine + "\n", "exactly two lines"},
      {"short key", kKeyLine.substr(1) + "\n" + kIvLine + "\n", "line 1 (the key) must be 32"},
      {"long IV", kKeyLine + "\n" + kIvLine + "x\n", "line 2 (the IV) must be 16"},
      {"extra line", kKeyLine + "\n" + kIvLine + "\nmore\n", "exactly two lines"},
      {"blank line at the end", kKeyLine + "\n" + kIvLine + "\n\n", "exactly two lines"},
      {"CR line ends", kKeyLine + "\r\n" + kIvLine + "\r\n", "carriage return"},
      {"punctuation in the key", kKeyLine.substr(1) + "-\n" + kIvLine + "\n", "letters and digits"},
      {"space in the IV", kKeyLine + "\n" + kIvLine.substr(1) + " \n", "letters and digits"},
      {"far too large", std::string(10000, 'a'), "too large"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path p = WriteFile(tc.content);
    auto r = LoadPayloadKey(p);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->Key, kKeyLine);
      EXPECT_EQ(r->IV, kIvLine);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(tc.error), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(p.string()), std::string::npos) << r.error().text();
    // The secret never shows up in an error.
    EXPECT_EQ(r.error().text().find(kIvLine.substr(1)), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find(kKeyLine.substr(1, 20)), std::string::npos) << r.error().text();
  }
}

TEST_F(PayloadKeyTest, ModeChecks) {
  // Any group or other permission bit fails, whatever it is; owner-only read or read-write passes.
  const std::vector<std::pair<mode_t, bool>> cases = {
      {0600, true},  {0400, true},  {0644, false}, {0640, false},
      {0604, false}, {0620, false}, {0602, false}, {0610, false},
  };
  for (const auto& [mode, ok] : cases) {
    SCOPED_TRACE(mode);
    auto r = LoadPayloadKey(WriteFile(kKeyLine + "\n" + kIvLine + "\n", mode));
    EXPECT_EQ(r.ok(), ok);
    if (!ok) {
      EXPECT_NE(r.error().text().find("group or others"), std::string::npos);
    }
  }
}

TEST_F(PayloadKeyTest, MissingFileAndNonRegularFile) {
  auto missing = LoadPayloadKey(dir_ / "absent.key");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("not found"), std::string::npos);

  fs::create_directories(dir_ / "dir.key");
  ::chmod((dir_ / "dir.key").c_str(), 0700);
  auto directory = LoadPayloadKey(dir_ / "dir.key");
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().text().find("not a regular file"), std::string::npos);
}

TEST_F(PayloadKeyTest, WrittenFileLoadsFromTheInstallRoot) {
  setenv(std::string(base::kInstallRootEnv).c_str(), dir_.c_str(), 1);
  const fs::path path = PayloadKeyPath();
  // Under an install root the key lives at <root>/etc/payload.key.
  EXPECT_EQ(path, dir_ / "etc" / "payload.key");

  auto written = WritePayloadKeyFile(path);
  ASSERT_TRUE(written.ok()) << written.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so none may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // With no argument the loader reads PayloadKeyPath, the file just written.
  auto loaded = LoadPayloadKey();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->Key, written->Key);
  EXPECT_EQ(loaded->IV, written->IV);

  // A deployed key is never replaced.
  auto again = WritePayloadKeyFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("already exists"), std::string::npos);
  EXPECT_EQ(LoadPayloadKey()->Key, written->Key);

  // Fresh draws differ from one file to the next.
  auto other = WritePayloadKeyFile(dir_ / "other.key");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Key, written->Key);
}

}  // namespace
}  // namespace oska::utils
