/*
 * Tests InputFile, an input stream opened on a path. The fixture makes a fresh temporary directory
 * for each test and removes it afterwards. DescriptorOn scans /proc/self/fd to find the descriptor
 * this process holds on a path. That lets the tests check that the descriptor is close-on-exec,
 * that bytes come through unchanged, and that destruction or close() releases it. A failed open
 * must set errno and the stream's fail state the way an ifstream would.
 */
#include "base/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace oska::base {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "input-file-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place in the buffer, which is why the path is then taken
    // from tmpl.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // Binary mode, so the carriage return, the NUL and the high byte land in the file as written.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
};

// The descriptor this process holds on `path`, if any.
std::optional<int> DescriptorOn(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Errors from read_symlink go into ec instead of being thrown, so an entry that vanishes
    // during the scan simply fails to match.
    if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename());
  }
  return std::nullopt;
}

TEST_F(InputFileTest, ReadsTheBytesAsTheyAreThroughACloseOnExecDescriptor) {
  // The length is passed explicitly so the embedded NUL does not end the string; the bytes total
  // 16.
  const std::string bytes("one\r\ntwo\0three\n\xff", 16);
  const fs::path path = Write("data", bytes);
  {
    InputFile in(path);
    ASSERT_TRUE(in.is_open());
    const std::optional<int> fd = DescriptorOn(path);
    ASSERT_TRUE(fd.has_value());
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);

    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // getline splits only on '\n', so the '\r' stays in the line; no text-mode translation
    // happens.
    EXPECT_EQ(line, "one\r");
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first five bytes were the first line and its '\n'; everything after them, the NUL
    // included, must come back unchanged.
    EXPECT_EQ(rest, bytes.substr(5));
  }
  EXPECT_FALSE(DescriptorOn(path).has_value()) << "the descriptor outlives the stream";

  InputFile closed(path);
  ASSERT_TRUE(DescriptorOn(path).has_value());
  closed.close();
  EXPECT_FALSE(DescriptorOn(path).has_value()) << "close() leaves the descriptor open";
  EXPECT_FALSE(closed.is_open());
}

TEST_F(InputFileTest, AFailedOpenLeavesTheStreamFailedWithItsErrno) {
  errno = 0;
  InputFile missing(dir_ / "missing");
  // errno from the failed open must survive the constructor so that callers can report the cause.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(missing.is_open());
  EXPECT_TRUE(missing.fail());
  std::string line;
  EXPECT_FALSE(std::getline(missing, line));

  InputFile directory(dir_);
  // A directory opens, as with an ifstream, and fails on its first read.
  ASSERT_TRUE(directory.is_open());
  EXPECT_FALSE(std::getline(directory, line));
}

}  // namespace
}  // namespace oska::base
