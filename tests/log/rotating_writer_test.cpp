#include "log/rotating_writer.h"
#include "log/hooks.h"
#include "log/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/scoped.h"

namespace oska::log {
namespace {

namespace fs = std::filesystem;
using oska::testing::ReadFile;
using oska::testing::TempDir;

constexpr auto kIdle = std::chrono::seconds(60);

// The decompressed contents of a gzip file; fails the test when the file is not gzip.
std::string Gunzip(const fs::path& p) {
  const std::string raw = ReadFile(p);
  EXPECT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b") << p;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << p;
  return out;
}

std::vector<fs::path> Listing(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void Touch(const fs::path& p, std::chrono::hours age, const std::string& body = "x\n") {
  std::ofstream(p) << body;
  const auto t = std::chrono::system_clock::now() - age;
  const struct timespec times[2] = {
      {std::chrono::system_clock::to_time_t(t), 0},
      {std::chrono::system_clock::to_time_t(t), 0},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::time_t MTime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

TEST(RotatingFileWriterTest, RotatesBeforeLimitCompressesAndKeepsMaxBackups) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "var" / "log";  // missing: the writer makes it
  RotatingFileWriter w(
      {.filename = dir / "oska-agent.log", .max_size_mb = 1, .max_backups = 2, .compress = true});
  // About 3.5 MB in numbered lines: three rotations, of which the two newest backups stay.
  constexpr int kLines = 35000;
  const std::string pad(88, '.');
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(w.Write(fmt::format("{:08d} {}\n", i, pad)).ok());
  }
  ASSERT_TRUE(w.WaitIdle(kIdle));

  const std::regex backup_name(R"(oska-agent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  std::vector<fs::path> backups;
  for (const auto& name : Listing(dir)) {
    if (name == "oska-agent.log") continue;
    EXPECT_TRUE(std::regex_match(name.string(), backup_name)) << name;
    backups.push_back(dir / name);
  }
  ASSERT_EQ(backups.size(), 2u);

  // Oldest backup, newer backup, current file: one unbroken run of whole lines up to the last.
  std::string all;
  for (const auto& b : backups) {
    const std::string body = Gunzip(b);
    EXPECT_LE(body.size(), w.max_bytes());
    EXPECT_GT(body.size(), w.max_bytes() - 200);
    all += body;
  }
  const std::string current = ReadFile(dir / "oska-agent.log");
  EXPECT_LE(current.size(), w.max_bytes());
  all += current;
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.back(), '\n');
  const std::size_t line_size = 8 + 1 + pad.size() + 1;
  ASSERT_EQ(all.size() % line_size, 0u);
  const int first = std::stoi(all.substr(0, 8));
  for (std::size_t off = 0, n = first; off < all.size(); off += line_size, ++n) {
    ASSERT_EQ(all.substr(off, line_size), fmt::format("{:08d} {}\n", n, pad)) << "at " << off;
  }
  EXPECT_EQ(first + static_cast<int>(all.size() / line_size), kLines);
}

TEST(RotatingFileWriterTest, PrunesBackupsByAgeAndLeavesOtherFiles) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  const std::vector<std::pair<std::string, int>> files = {
      {"oska-agent-2020-01-01T00-00-00.000.log.gz", 10 * 24},  // old: removed
      {"oska-agent-2020-01-02T00-00-00.000.log", 4 * 24},      // old: removed
      {"oska-agent-2020-01-03T00-00-00.000.log", 2 * 24},      // young: kept
      {"oska-agent-2020-01-04T00-00-00.000.log.gz", 1},        // young: kept
      {"oska-agent-notastamp.log", 10 * 24},                   // not a backup
      {"other-2020-01-01T00-00-00.000.log", 10 * 24},          // another log's backup
      {"oska-agent.log", 10 * 24},                             // the live file
  };
  for (const auto& [name, hours] : files) Touch(d / name, std::chrono::hours(hours));

  RotatingFileWriter w({.filename = d / "oska-agent.log", .max_age_days = 3});
  ASSERT_TRUE(w.WaitIdle(kIdle));
  EXPECT_EQ(Listing(d), (std::vector<fs::path>{
                            "oska-agent-2020-01-03T00-00-00.000.log",
                            "oska-agent-2020-01-04T00-00-00.000.log.gz",
                            "oska-agent-notastamp.log",
                            "oska-agent.log",
                            "other-2020-01-01T00-00-00.000.log",
                        }));
}

TEST(RotatingFileWriterTest, FinishesCompressionThatACrashInterrupted) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  // Crashed mid-compression: a partial temporary beside the plain backup.
  Touch(d / "oska-agent-2020-01-01T00-00-00.000.log", std::chrono::hours(5), "first\n");
  Touch(d / "oska-agent-2020-01-01T00-00-00.000.log.gz.tmp", std::chrono::hours(5), "partial");
  // Crashed after the rename: the complete .gz wins, the plain file goes.
  Touch(d / "oska-agent-2020-01-02T00-00-00.000.log", std::chrono::hours(4), "second\n");
  ASSERT_TRUE(GzipFile(d / "oska-agent-2020-01-02T00-00-00.000.log",
                       d / "oska-agent-2020-01-02T00-00-00.000.log.gz")
                  .ok());
  const std::time_t first_mtime = MTime(d / "oska-agent-2020-01-01T00-00-00.000.log");

  RotatingFileWriter w({.filename = d / "oska-agent.log", .compress = true});
  ASSERT_TRUE(w.WaitIdle(kIdle));
  EXPECT_EQ(Listing(d), (std::vector<fs::path>{
                            "oska-agent-2020-01-01T00-00-00.000.log.gz",
                            "oska-agent-2020-01-02T00-00-00.000.log.gz",
                        }));
  EXPECT_EQ(Gunzip(d / "oska-agent-2020-01-01T00-00-00.000.log.gz"), "first\n");
  EXPECT_EQ(Gunzip(d / "oska-agent-2020-01-02T00-00-00.000.log.gz"), "second\n");
  // A compressed backup keeps its age.
  EXPECT_EQ(MTime(d / "oska-agent-2020-01-01T00-00-00.000.log.gz"), first_mtime);
}

TEST(RotatingFileWriterTest, FullFileFromEarlierRunAndOversizeWrites) {
  TempDir tmp;
  const fs::path f = tmp.path() / "a.log";
  const std::string big(1024 * 1024 - 10, 'o');
  std::ofstream(f) << big;
  RotatingFileWriter w({.filename = f, .max_size_mb = 1});
  // The old content would overflow: it becomes a backup before the first line.
  ASSERT_TRUE(w.Write("0123456789abcdef\n").ok());
  EXPECT_EQ(ReadFile(f), "0123456789abcdef\n");
  // A write larger than the limit is kept whole, in a file of its own.
  const std::string huge(1024 * 1024 + 5, 'h');
  ASSERT_TRUE(w.Write(huge).ok());
  EXPECT_EQ(ReadFile(f), huge);
  ASSERT_TRUE(w.Write("next\n").ok());
  EXPECT_EQ(ReadFile(f), "next\n");
  ASSERT_TRUE(w.WaitIdle(kIdle));
  std::multiset<std::string> bodies;
  for (const auto& name : Listing(tmp.path())) {
    if (name != "a.log") bodies.insert(ReadFile(tmp.path() / name));
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{big, "0123456789abcdef\n", huge}));
}

TEST(RotatingFileWriterTest, WriteErrorIsReturnedAndTheWriterRecovers) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "logs";
  std::ofstream(blocker) << "a file where the directory should be";
  RotatingFileWriter w({.filename = blocker / "agent.log"});
  base::Status st = w.Write("lost?\n");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("logs"), std::string::npos) << st.error().text();

  fs::remove(blocker);
  ASSERT_TRUE(w.Write("written\n").ok());
  EXPECT_EQ(ReadFile(blocker / "agent.log"), "written\n");

  w.Close();
  EXPECT_FALSE(w.Write("after close\n").ok());
}

}  // namespace
}  // namespace oska::log

namespace oska::log {
namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RotatingFileWriterTest, LogDirectoryAndFileAreTheAgentsAlone) {
  oska::testing::TempDir tmp;
  oska::testing::ScopedEnv home("OSKA_AGENT_HOME", tmp.path().string());
  ::umask(022);
  // A fresh directory, and one an older install left open to everyone.
  const std::filesystem::path fresh = tmp.path() / "var" / "log";
  const std::filesystem::path old = tmp.path() / "old" / "log";
  std::filesystem::create_directories(old);
  ::chmod(old.c_str(), 0755);
  for (const auto& dir : {fresh, old}) {
    SCOPED_TRACE(dir.string());
    RotatingFileWriter w({.filename = dir / "oska-agent.log", .max_size_mb = 1});
    ASSERT_TRUE(w.Write("a line\n").ok());
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "oska-agent.log"), 0600u);
  }
  // A directory outside the install root that an operator chose is left as it is.
  oska::testing::TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0755);
  RotatingFileWriter w({.filename = elsewhere.path() / "oska-agent.log", .max_size_mb = 1});
  ASSERT_TRUE(w.Write("a line\n").ok());
  EXPECT_EQ(ModeOf(elsewhere.path()), 0755u);
  EXPECT_EQ(ModeOf(elsewhere.path() / "oska-agent.log"), 0600u);
}

// An outside rotation renames the file; after a reopen (SIGHUP), lines go to a new file at the
// path, and every writer registered for it is reopened, the audit trail's among them.
TEST(RotatingFileWriterTest, AReopenAfterAnOutsideRenameWritesANewFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "oska-agent.log";
  auto w = std::make_shared<RotatingFileWriter>(RotateOptions{.filename = file});
  RegisterReopenable(w);
  ASSERT_TRUE(w->Write("before\n").ok());
  fs::rename(file, tmp.path() / "oska-agent.log.1");
  ASSERT_TRUE(w->Write("still the old file\n").ok());
  EXPECT_GE(ReopenLogFiles(), 1);
  ASSERT_TRUE(w->Write("after\n").ok());
  EXPECT_EQ(ReadFile(file), "after\n");
  EXPECT_EQ(ReadFile(tmp.path() / "oska-agent.log.1"), "before\nstill the old file\n");
  // A writer that is gone is no longer reopened.
  const int before = ReopenLogFiles();
  w.reset();
  EXPECT_EQ(ReopenLogFiles(), before - 1);
}

TEST(ClientHeapReportTest, TheLibrarysMemoryReportIsRecognisedAndNothingElse) {
  const struct {
    const char* line;
    bool report;
  } rows[] = {
      {"Some memory not freed at shutdown, possible memory leak", true},
      {"Heap scan start, total 1022 bytes", true},
      {"Heap element size 1022, line 354, file src/MQTTAsync.c, ptr 0x55d0", true},
      {"  Content ", true},
      {"Heap scan end", true},
      {"Connect failed, rc -1", false},
      {"Socket error Connection refused(111) in connect for socket 5", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(IsClientHeapReport(row.line), row.report);
  }
}

}  // namespace
}  // namespace oska::log
