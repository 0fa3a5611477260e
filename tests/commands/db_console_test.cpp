// The console's commands and messages, line by line, on a real LevelDB database.
#include "commands/database_console.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/scoped.h"

namespace oska::commands {
namespace {

namespace fs = std::filesystem;
using oska::testing::ReadFile;
using oska::testing::ScopedEnv;
using oska::testing::TempDir;

// One console line, the exact text it must print, and the prompt expected afterwards; because an
// empty prompt means "don't check", a step cannot assert an empty prompt.
struct Step {
  std::string line;
  std::string printed;
  std::string prompt = "";  // checked when not empty
};

class DbConsoleTest : public ::testing::Test {
 protected:
  // Runs the steps in order on one console; each line must print exactly its text.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.line);
      // Clear the buffer so each step's output is compared on its own, not with what earlier steps
      // printed.
      out_.str("");
      // Handle returns true for every line the steps use; only "exit" returns false, which is
      // checked separately.
      EXPECT_TRUE(console_.Handle(s.line));
      EXPECT_EQ(out_.str(), s.printed);
      if (!s.prompt.empty()) {
        EXPECT_EQ(console_.Prompt(), s.prompt);
      }
    }
  }

  // Declared before console_ so the directory and the stream it writes to are built before the
  // console and destroyed after it.
  TempDir dir_{"oska-console"};
  std::ostringstream out_;
  DbConsole console_{out_};
};

// With no database open, the prompt is the bare ">>" and every data command, close included,
// reports error 1001.
TEST_F(DbConsoleTest, BeforeOpenEveryOperationSaysTheDatabaseIsNotOpen) {
  const std::string not_open = "Error 1001: Database does not open!\n";
  Run({{"get foo", not_open, ">>"},
       {"set a 1", not_open},
       {"delete a", not_open},
       {"export a " + dir_.File("x"), not_open},
       {"show count", not_open},
       {"show limit 0", not_open},
       {"show prefix a", not_open},
       {"show range a b", not_open},
       {"close", not_open}});
}

// "help" and "version" match only the whole line, so a trailing or leading blank makes them
// unknown; quit, put and blank lines print nothing.
TEST_F(DbConsoleTest, WholeLineCommandsAndUnknownLines) {
  Run({{"help",
        "Please Enter one of the commands to get help: show, set, get, export, open, openpath, "
        "close, put, delete, version\n"},
       {"help ", "This is Unknown command:  \"help \"\n"},
       // Not the exact line, and "version" is no word command.
       {" version", "This is Unknown command:  \" version\"\n"},
       {"quit", ""},
       {"", ""},
       {"   ", ""},
       {"put a b", ""},
       {"frobnicate \"x\ty\"", "This is Unknown command:  \"frobnicate \\\"x\\ty\\\"\"\n"},
       {"get 'open", "This line cannot be split into words: unclosed single quote\n"}});
  // The version text after the number isn't fixed, so only its start is compared.
  out_.str("");
  EXPECT_TRUE(console_.Handle("version"));
  EXPECT_EQ(out_.str().rfind("Version 2.3.0. ", 0), 0u) << out_.str();
  EXPECT_FALSE(console_.Handle("exit"));
}

// Each usage text is pinned verbatim, spacing included; the delete and close messages end without
// a newline.
TEST_F(DbConsoleTest, WrongFormsPrintTheirUsage) {
  Run({{"show", "This arg is bad format. Please use 'show prefix|range|limit'\n"},
       {"show keys", "This arg is bad format. Please use 'show prefix|range|limit'\n"},
       {"show count a b", "This arg is bad format. Please use'show count [FORMAT]'\n"},
       {"show limit", "This arg is bad format. Please use 'show limit LIMIT [FORMAT]'\n"},
       {"show limit x", "This arg is bad  value. limit must be a number\n"},
       {"show limit -1", "This arg is bad  value. limit must be a number\n"},
       {"show range a", "This arg is bad format. Please use 'show range START LIMIT [FORMAT]'\n"},
       {"show prefix", "This arg is  bad format. Please use 'show prefix PREFIX [FORMAT]'\n"},
       {"set a", "This arg is bad format. Please use 'set KEY VALUE'\n"},
       {"set a b c", "This arg is bad format. Please use 'set KEY VALUE'\n"},
       {"get", "This arg is bad format. Please use 'get KEY FORMAT'\n"},
       {"export a", "This arg is bad format. Please use 'export the key file name '\n"},
       {"delete", "This arg is bad format. Please use 'delete KEY'"},
       {"close now", "This arg is bad format. Please use 'close'"},
       {"openpath", "This arg is bad format. Please use 'open DATABASE_NAME'\n"},
       {"openpath a b", "This arg is bad format. Please use 'open DATABASE_NAME'\n"}});
}

// The tab count in listings follows the longest key in the result: one tab for single-letter keys,
// two once the 13-character "long key name" is listed.
TEST_F(DbConsoleTest, ReadsWritesListsAndExports) {
  const std::string db = dir_.File("store.db");
  const std::string file = dir_.File("exported");
  // A path that doesn't exist yet is created, and the prompt becomes the path's last element.
  Run({{"openpath " + db, "Database not exist! Create new database.\nSuccess\n", "store.db>>"},
       {"set a alpha", "Success\n"},
       {"set b bravo", "Success\n"},
       {"set c charlie", "Success\n"},
       {"set 'long key name' \"with blanks\"", "Success\n"},
       {"set '' x", "Error 1004: Key is exmpty!\n"},
       {"get a", "alpha\n"},
       {"get a hex", "616c706861\n"},
       {"get zz", "Error 1007: Key not found!\n"},
       {"show count", "4\n"},
       {"show count hex", "4\n"},
       {"show range a c", "Key\t| Value\na\t| alpha\nb\t| bravo\n=== Total: 2 ===\n"},
       {"show range x z", "Empty result!\n"},
       {"show prefix long", "Key\t\t| Value\nlong key name\t| with blanks\n=== Total: 1 ===\n"},
       {"show limit 1 hex", "Key\t| Value\na\t| 616c706861\n=== Total: 1 ===\n"},
       {"show limit 0",
        "Key\t\t| Value\na\t\t| alpha\nb\t\t| bravo\nc\t\t| charlie\nlong key name\t| with "
        "blanks\n=== Total: 4 ===\n"},
       {"export b " + file, "Success\n"},
       {"export zz " + file, "Error 1007: Key not found!\n"},
       {"export a " + dir_.File("missing/dir/file"), "Error 1008: Error writing file to disk!\n"},
       {"delete a", "Success\n"},
       {"get a", "Error 1007: Key not found!\n"},
       {"close", "Success\n", ">>"},
       {"get b", "Error 1001: Database does not open!\n"},
       {"openpath " + db + "/", "Success\n", "store.db>>"},
       {"get c", "charlie\n"}});
  // Export writes the value's raw bytes with no newline added.
  EXPECT_EQ(ReadFile(file), "bravo");
  // The umask can only be read by setting it, so it is set to 0 and put straight back; with umask
  // 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// ScopedEnv points OSKA_AGENT_HOME at the temp directory for this test only, so "open" uses
// var/db/oska.db beneath it.
TEST_F(DbConsoleTest, OpenUsesTheFixedStoreUnderTheInstallRoot) {
  ScopedEnv home("OSKA_AGENT_HOME", dir_.path().string());
  fs::create_directories(dir_.path() / "var/db");
  Run({{"open", "This Database not exist! Create new database.\nSuccess\n", "oska.db>>"},
       {"set k v", "Success\n"},
       // Still open here, and locked by this very console.
       {"open", "Error 1002: Error opening database `" + dir_.File("var/db/oska.db") + "`!\n"},
       {"close", "Success\n", ">>"},
       {"open extra words", "Success\n", "oska.db>>"},
       {"get k", "v\n"}});
}

// A real database with one record is built, then its CURRENT file is removed so LevelDB cannot
// find its state.
TEST_F(DbConsoleTest, FailedOpensReportThePathAndKeepTheRecords) {
  const std::string db = dir_.File("kept.db");
  {
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    options.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(options, db, &raw).ok());
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "task", "record").ok());
    delete raw;
  }
  // A lost table of contents must not turn into a fresh, empty database.
  fs::remove(fs::path(db) / "CURRENT");
  // The failed open still switches the prompt to the new name, yet the database stays closed.
  Run({{"openpath " + db, "Error 1002: Error opening database `" + db + "`!\n", "kept.db>>"},
       {"get task", "Error 1001: Database does not open!\n"},
       {"openpath " + dir_.File("no/such/parent"),
        "Database not exist! Create new database.\nError 1002: Error opening database `" +
            dir_.File("no/such/parent") + "`!\n"}});
  // A remaining .log file shows the failed open left the existing files in place.
  bool log_left = false;
  for (const auto& e : fs::directory_iterator(db)) log_left |= e.path().extension() == ".log";
  EXPECT_TRUE(log_left) << "the database's files were removed";
}

// Trailing slashes are dropped, a path of only slashes gives "/", and the empty path gives ".".
TEST(PromptName, LastElementOfThePath) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c : {Case{"/var/db/oska.db", "oska.db"}, Case{"/var/db/oska.db///", "oska.db"},
                        Case{"///", "/"}, Case{"/", "/"}, Case{"", "."}, Case{"rel", "rel"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PromptName(c.path), c.name);
  }
}

}  // namespace
}  // namespace oska::commands
