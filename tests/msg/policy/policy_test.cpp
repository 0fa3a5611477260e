/*
 * Tests the host task policy: a YAML file whose only key, deny, lists task type names to refuse.
 * LoadPolicy turns a path into a PolicyState carrying whether the file exists, the refused types
 * and any error. An error of any kind makes the state refuse every known type. RefusalText and
 * ToJson render a state for answers and the status view. LocalPolicy holds a path and a logger:
 * Reload reads the file, Refusal answers per type from the last reading, Watch reloads on changes,
 * and each change of state is logged once.
 */
#include "msg/policy/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "msg/event/event.h"
#include "support/log_capture.h"
#include "support/scoped.h"

namespace oska::policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Truncating binary write, so the file holds exactly the given bytes.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Takes the refused names in the order ToJson emits them; the path argument does not affect the
// list.
std::vector<std::string> DenyNames(const PolicyState& state) {
  std::vector<std::string> names;
  const auto j = state.ToJson("p");
  for (const auto& name : j["deny"]) names.push_back(name.get<std::string>());
  return names;
}

// A null error marks a case that must load; otherwise the error text must contain it.
struct FileCase {
  const char* name;
  std::optional<std::string> text;  // nothing: no file
  std::vector<std::string> deny;    // when valid
  const char* error = nullptr;      // part of the error text; null: valid
};

TEST(LoadPolicy, TableOfFiles) {
  // Names match without regard to case and repeats are dropped, so "script" and "SCRIPT" give one
  // entry. Results use the event table's own spelling.
  const std::vector<FileCase> cases = {
      {"missing file", std::nullopt, {}},
      {"empty file", "", {}},
      {"comments only", "# nothing refused here\n", {}},
      {"empty list", "deny: []\n", {}},
      {"key without a value", "deny:\n", {}},
      {"valid list",
       "deny: [SCRIPT, AGENTUNINSTALL, REPOMIRROR]\n",
       {"SCRIPT", "AGENTUNINSTALL", "REPOMIRROR"}},
      {"block list, any case, repeated",
       "deny:\n  - script\n  - PatchRollback\n  - SCRIPT\n",
       {"SCRIPT", "PATCHROllBACK"}},
      {"unknown type name", "deny: [SCRIPT, SCRPIT]\n", {}, "deny: unknown task type \"SCRPIT\""},
      {"type code instead of name", "deny: [6]\n", {}, "deny: unknown task type \"6\""},
      {"empty name", "deny: [\"\"]\n", {}, "deny: unknown task type \"\""},
      {"YAML error", "deny: [SCRIPT\n", {}, "yaml-cpp: error at line"},
      {"tab indentation", "deny:\n\t- SCRIPT\n", {}, "yaml-cpp: error"},
      {"single name, not a list", "deny: SCRIPT\n", {}, "deny must be a list of task type names"},
      {"mapping instead of list", "deny: {SCRIPT: true}\n", {}, "deny must be a list"},
      {"nested list", "deny: [[SCRIPT]]\n", {}, "deny must be a list"},
      {"null entry", "deny: [SCRIPT, ~]\n", {}, "deny must be a list"},
      {"top level is a list", "- SCRIPT\n", {}, "must be a mapping with the key deny"},
      {"top level is a word", "SCRIPT\n", {}, "must be a mapping with the key deny"},
      {"misspelt key", "denied: [SCRIPT]\n", {}, "unknown key \"denied\""},
      {"second key", "deny: [SCRIPT]\nallow: [REGISTER]\n", {}, "unknown key \"allow\""},
      {"second document", "deny: []\n---\ndeny: [SCRIPT]\n", {}, "more than one YAML document"},
  };
  // Each case has its own directory. A case without text leaves no file, and present must follow
  // whether a file was written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.path() / "policy.yaml";
    if (c.text) Write(file, *c.text);
    const PolicyState state = LoadPolicy(file);
    EXPECT_EQ(state.present, c.text.has_value());
    if (c.error == nullptr) {
      ASSERT_FALSE(state.error) << *state.error;
      EXPECT_EQ(DenyNames(state), c.deny);
      // A valid policy refuses exactly the listed types, checked against every entry of the event
      // table.
      for (const auto& entry : event::kEventNames) {
        const bool listed =
            std::find(c.deny.begin(), c.deny.end(), std::string(entry.name)) != c.deny.end();
        EXPECT_EQ(state.Refuses(entry.code), listed) << entry.name;
      }
    } else {
      ASSERT_TRUE(state.error);
      EXPECT_NE(state.error->find(c.error), std::string::npos) << *state.error;
      // Fail closed: a policy that cannot be understood refuses every type, listed or not.
      EXPECT_TRUE(state.deny.empty());
      for (const auto& entry : event::kEventNames) {
        EXPECT_TRUE(state.Refuses(entry.code)) << entry.name;
      }
    }
  }
}

// Both deny lists are rejected as an error, so even the unlisted REGISTER is refused.
TEST(LoadPolicy, DuplicateKeyIsRefusedRatherThanOneOfItsListsTaken) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "policy.yaml";
  Write(file, "deny: [SCRIPT]\ndeny: []\n");
  const PolicyState state = LoadPolicy(file);
  ASSERT_TRUE(state.error);
  EXPECT_TRUE(state.Refuses(event::SCRIPT));
  EXPECT_TRUE(state.Refuses(event::REGISTER));
}

// None of these can be read as a normal file, yet each counts as present and refuses everything.
// The FIFO has no writer, so returning at all shows the load does not wait on it.
TEST(LoadPolicy, WhatCannotBeReadAsAPlainFileIsRefusedWithoutBlocking) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    const char* error;
  };
  const fs::path fifo = dir.path() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.yaml";
  fs::create_directory(folder);
  const fs::path big = dir.path() / "big.yaml";
  // The text is valid YAML, but the 15-byte line plus kMaxPolicyBytes of comment puts the file
  // over the limit.
  Write(big, "deny: [SCRIPT]\n" + std::string(kMaxPolicyBytes, '#'));
  const fs::path dangling = dir.path() / "dangling.yaml";
  // The link exists but its target does not, which gives a "No such file" error rather than an
  // absent policy.
  fs::create_symlink(dir.path() / "gone.yaml", dangling);
  for (const Case& c : {Case{"FIFO nobody writes to", fifo, "is not a regular file"},
                        Case{"link to a file that is gone", dangling, "No such file"},
                        Case{"directory", folder, "is not a regular file"},
                        Case{"oversized file", big, "is larger than"}}) {
    SCOPED_TRACE(c.name);
    const PolicyState state = LoadPolicy(c.path);
    EXPECT_TRUE(state.present);
    ASSERT_TRUE(state.error);
    EXPECT_NE(state.error->find(c.error), std::string::npos) << *state.error;
    EXPECT_TRUE(state.Refuses(event::REGISTER));
  }
}

// The text names a fixed "etc/policy.yaml" whatever the state. The broken form omits the YAML
// error itself.
TEST(RefusalText, NamesTheTypeAndThePolicy) {
  PolicyState denied;
  denied.present = true;
  denied.deny = {event::SCRIPT};
  EXPECT_EQ(RefusalText(event::SCRIPT, denied),
            "task type SCRIPT is refused by this host's policy (etc/policy.yaml)");
  PolicyState broken;
  broken.present = true;
  broken.error = "yaml-cpp: error at line 1, column 14: end of sequence flow not found";
  EXPECT_EQ(RefusalText(event::REPOMIRROR, broken),
            "task type REPOMIRROR is refused: this host's policy (etc/policy.yaml) is not valid, "
            "so every task is refused");
}

// The deny names come out as SCRIPT then REPOMIRROR, not in the order assigned. The "error" key
// appears only for a broken state, and refusesAll is true exactly then.
TEST(PolicyState, JsonForTheStatusView) {
  PolicyState state;
  state.present = true;
  state.deny = {event::REPOMIRROR, event::SCRIPT};
  EXPECT_EQ(state.ToJson("/x/etc/policy.yaml").dump(),
            R"({"path":"/x/etc/policy.yaml","present":true,"ok":true,"deny":["SCRIPT",)"
            R"("REPOMIRROR"],"refusesAll":false})");
  PolicyState broken;
  broken.present = true;
  broken.error = "bad";
  EXPECT_EQ(broken.ToJson("p").dump(),
            R"({"path":"p","present":true,"ok":false,"error":"bad","deny":[],"refusesAll":true})");
  EXPECT_EQ(PolicyState{}.ToJson("p").dump(),
            R"({"path":"p","present":false,"ok":true,"deny":[],"refusesAll":false})");
}

// dir_ is declared before policy_, so File() can use it in policy_'s initializer.
class LocalPolicyTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_.path() / "policy.yaml"; }
  testing::TempDir dir_;
  testing::LogCapture log_;
  LocalPolicy policy_{File(), log_.logger()};
};

// Absent, valid, broken, then absent again, each reloaded twice. Repeated readings of the same
// state add no line, so four lines are logged, the last equal to the first, with the broken one at
// error level.
TEST_F(LocalPolicyTest, EachChangeOfStateIsLoggedOnce) {
  policy_.Reload();
  policy_.Reload();
  Write(File(), "deny: [SCRIPT]\n");
  policy_.Reload();
  policy_.Reload();
  Write(File(), "deny: [SCRIPT\n");
  policy_.Reload();
  policy_.Reload();
  fs::remove(File());
  policy_.Reload();

  std::vector<std::string> lines;
  for (const auto& e : log_.Entries()) lines.push_back(e.message);
  const std::string path = File().string();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "task policy " + path + " absent: no task type is refused");
  EXPECT_EQ(lines[1], "task policy " + path + " loaded: refused task types: SCRIPT");
  EXPECT_EQ(
      lines[2].rfind("task policy " + path + " not valid, every task is refused: yaml-cpp", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3], lines[0]);
  EXPECT_EQ(log_.Entries()[2].level, log::Level::kError);
}

// Before any Reload, Refusal answers nothing even though the file refuses SCRIPT.
TEST_F(LocalPolicyTest, RefusesNothingBeforeTheFirstReading) {
  Write(File(), "deny: [SCRIPT]\n");
  EXPECT_FALSE(policy_.Refusal(event::SCRIPT));
  policy_.Reload();
  EXPECT_EQ(policy_.Refusal(event::SCRIPT),
            "task type SCRIPT is refused by this host's policy (etc/policy.yaml)");
  EXPECT_FALSE(policy_.Refusal(event::REGISTER));
}

// Readings is 1 right after Watch and one Reload, so setting up the watch adds no reading.
TEST_F(LocalPolicyTest, WatchFollowsWritesReplacementsAndRemoval) {
  ASSERT_TRUE(policy_.Watch().ok());
  policy_.Reload();
  ASSERT_EQ(policy_.Readings(), 1u);
  EXPECT_FALSE(policy_.Refusal(event::SCRIPT));

  struct Step {
    const char* name;
    std::function<void()> change;
    bool script_refused;
    bool register_refused;
  };
  // Writing to a staged file and renaming it over the policy replaces the file in one step. The
  // watch must follow that as well as in-place writes.
  const fs::path staged = dir_.path() / ".policy.yaml.new";
  const std::vector<Step> steps = {
      {"created in place", [&] { Write(File(), "deny: [SCRIPT]\n"); }, true, false},
      {"rewritten in place", [&] { Write(File(), "deny: [REPOMIRROR]\n"); }, false, false},
      {"replaced by rename, broken",
       [&] {
         Write(staged, "deny: [SCRIPT, nonsense]\n");
         fs::rename(staged, File());
       },
       true, true},
      {"replaced by rename, valid",
       [&] {
         Write(staged, "deny: [SCRIPT]\n");
         fs::rename(staged, File());
       },
       true, false},
      {"removed", [&] { fs::remove(File()); }, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Wait for the policy itself, not for a count of events: an editor may cause several.
    testing::Eventually(
        [&] {
          return policy_.Refusal(event::SCRIPT).has_value() == step.script_refused &&
                 policy_.Refusal(event::REGISTER).has_value() == step.register_refused;
        },
        10s);
    EXPECT_EQ(policy_.Refusal(event::SCRIPT).has_value(), step.script_refused);
    EXPECT_EQ(policy_.Refusal(event::REGISTER).has_value(), step.register_refused);
  }
  // After removal the state reports the file as absent.
  EXPECT_EQ(policy_.State()["present"], false);
  policy_.StopWatch();
}

}  // namespace
}  // namespace oska::policy
