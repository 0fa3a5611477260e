/*
 * Tests the WriteConfig task handler against a fake host tree and a fake command runner supplied
 * by HandlerKit. Each test builds a handler from the kit, runs it on a JSON body, and checks four
 * things: the answer's code, a Content split into "Success :" and "Failure :" sections, a Data
 * tree holding the configuration read before any write, and the host files and recorded commands
 * afterwards. Bodies that are not an object, are nested too deep or are too large are refused
 * before anything is read. File-step failures are injected by swapping a RecordingFiles into the
 * handler's deps, and the last test checks which running task types make the handler wait.
 */
#include "msg/event/writeconfig/writeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/config_host.h"
#include "support/handler_kit.h"
#include "support/recording_files.h"

namespace oska::event::writeconfig {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own kit, so host files and recorded commands start fresh from the catalogue
// host.
class WriteConfigTest : public ::testing::Test {
 protected:
  WriteConfigTest() {
    testing::WriteCatalogueHost(kit_.host_root());
    kit_.runner->Permissive();  // relies on commands it does not answer succeeding
  }

  // Builds a new handler from the same kit on every call, so several runs in one test see each
  // other's file changes and accumulate recorded commands.
  testing::TaskAnswer Run(const std::string& body) {
    auto handler = kit_.Make<WriteConfig>();
    return testing::RunTask(*handler, body);
  }
  // Reads a file by its host-absolute path, resolved under the kit's host root.
  std::string Host(std::string_view path) const { return testing::ReadFile(kit_.HostPath(path)); }

  testing::HandlerKit kit_;
};

TEST_F(WriteConfigTest, AnswersTheConfigurationFromBeforeTheWriteAndWritesTheFiles) {
  // The runner reports ip_forward as 0, so the answer's Data shows 0 even though the request
  // writes 1 to sysctl.conf.
  kit_.runner->Answer("sysctl -a", testing::FakeRunner::Ok("net.ipv4.ip_forward = 0\n"));
  auto a = Run(R"({"security":{"sshd":{"PermitRootLogin":"no"}},
                   "kernel":{"net.ipv4.ip_forward":1}})");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_EQ(a.result.Type, WRITECONFIG);
  EXPECT_EQ(a.result.UUID, "agent-uuid-1");
  EXPECT_EQ(a.result.MsgId, "msg-1");
  // The member order of a request is not fixed, so either item may come first.
  EXPECT_THAT(a.result.Content, StartsWith("Success : \n"));
  EXPECT_THAT(a.result.Content, HasSubstr("sshd security: [PermitRootLogin]"));
  EXPECT_THAT(a.result.Content, HasSubstr("kernel: [net.ipv4.ip_forward]"));
  EXPECT_THAT(a.result.Content, ::testing::EndsWith("\nFailure : \n"));

  // Data is the state before the write: PermitRootLogin is still "yes" although the request sets
  // "no". Items the request never touched, such as the limits entry, are answered too.
  EXPECT_EQ(a.result.Data["security"]["sshd"]["PermitRootLogin"], "yes");
  EXPECT_EQ(a.result.Data["kernel"]["net.ipv4.ip_forward"], "0");
  EXPECT_EQ(a.result.Data["app"]["limits"]["* soft nofile"], "1024");
  EXPECT_EQ(Host("/etc/ssh/sshd_config"), "PermitRootLogin no\n");
  EXPECT_THAT(Host("/etc/sysctl.conf"), HasSubstr("net.ipv4.ip_forward = 1\n"));
  // Changing an sshd item is followed by a restart of sshd.
  EXPECT_THAT(kit_.runner->Commands(), Contains("systemctl restart sshd"));
}

TEST_F(WriteConfigTest, AnEmptyRequestWritesNothingAndAnswersTheCurrentConfiguration) {
  // With nothing to write, both sections are empty and the only command run is the sysctl read
  // needed for the answer.
  auto a = Run("{}");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_EQ(a.result.Content, "Success : \n\nFailure : \n");
  EXPECT_EQ(a.result.Data["security"]["login"]["PASS_MAX_DAYS"], "99999");
  EXPECT_EQ(kit_.runner->Commands(), std::vector<std::string>{"sysctl -a"});
}

TEST_F(WriteConfigTest, AnUnknownItemIsListedAsFailedAndTheTaskStillSucceeds) {
  // An unknown item is reported under Failure with "process failed", and Code stays 0.
  auto a = Run(R"({"app":{"nosuch":{"x":"1"}}})");
  EXPECT_EQ(a.result.Code, 0);
  EXPECT_EQ(a.result.Content, "Success : \n\nFailure : \nnosuch app: [x] - process failed");
}

TEST_F(WriteConfigTest, AnIncompleteReadWritesNothing) {
  // Without limits.conf the read is incomplete. The task fails with 20001, sshd_config keeps
  // "yes", the sshd data is an empty object and sshd is not restarted.
  std::filesystem::remove(kit_.HostPath("/etc/security/limits.conf"));
  auto a = Run(R"({"security":{"sshd":{"PermitRootLogin":"no"}}})");
  EXPECT_EQ(a.result.Code, 20001);
  EXPECT_THAT(a.result.Content, StartsWith("error: "));
  EXPECT_EQ(Host("/etc/ssh/sshd_config"), "PermitRootLogin yes\n");
  EXPECT_EQ(a.result.Data["security"]["sshd"], nlohmann::ordered_json::object());
  EXPECT_THAT(kit_.runner->Commands(), Not(Contains("systemctl restart sshd")));
}

TEST_F(WriteConfigTest, ABodyThatIsNotAnObjectIsRefusedBeforeAnythingIsRead) {
  // Covers malformed JSON, an array, a string and an empty body. Clear resets the recorded
  // commands so each iteration checks only its own run.
  for (const char* body : {"{not json", "[1,2]", "\"text\"", ""}) {
    SCOPED_TRACE(body);
    kit_.runner->Clear();
    auto a = Run(body);
    EXPECT_EQ(a.result.Code, 20402);
    EXPECT_THAT(a.result.Content, StartsWith("解析JSON出错"));
    EXPECT_THAT(a.result.Content, ::testing::EndsWith(":"));
    EXPECT_THAT(kit_.runner->Commands(), IsEmpty());
  }
  // Each of the four refusals writes exactly one log line with the parse-error prefix.
  EXPECT_EQ(kit_.logs.WithPrefix("解析JSON出错").size(), 4u);
}

// A value nested 100,000 levels deep once crashed the agent in the copies after the decoder.
// Nesting is refused as the body is read; a body at the limit, or a large flat one, is a request.
TEST_F(WriteConfigTest, ABodyNestedBeyondTheLimitIsRefusedAndALargeFlatOneIsAnswered) {
  // Builds a body whose total depth is `levels`: three object levels plus levels-3 arrays. For
  // example, nested(5) is {"app":{"systemd":{"x":[[]]}}}.
  auto nested = [](int levels) {
    // {"app":{"systemd":{"x": ...}}}: the body, app and systemd are three levels.
    return R"({"app":{"systemd":{"x":)" + std::string(levels - 3, '[') +
           std::string(levels - 3, ']') + "}}}";
  };
  // The wrapper adds 10 bytes (8 before the padding, 2 after), so the body is 16777216 + 10 =
  // 16777226 bytes, as the expected reason states.
  const std::string oversized = "{\"pad\":\"" + std::string(kMaxBodyBytes, 'a') + "\"}";
  // One level past the limit and a far deeper body get the same depth reason. The Content is the
  // parse-error prefix, "json: ", the reason and a trailing colon.
  for (const auto& [body, reason] :
       {std::pair{nested(kMaxBodyDepth + 1), "body nested deeper than 64 levels"},
        {nested(100000), "body nested deeper than 64 levels"},
        {oversized, "body of 16777226 bytes is larger than the 16777216 allowed"}}) {
    SCOPED_TRACE(reason);
    kit_.runner->Clear();
    auto a = Run(body);
    EXPECT_EQ(a.result.Code, 20402);
    EXPECT_EQ(a.result.Content, std::string("解析JSON出错json: ") + reason + ":");
    EXPECT_THAT(kit_.runner->Commands(), IsEmpty());
  }
  // A body exactly at the depth limit is accepted, and its item is listed as succeeded.
  auto at_limit = Run(nested(kMaxBodyDepth));
  EXPECT_EQ(at_limit.result.Code, 0);
  EXPECT_THAT(at_limit.result.Content, HasSubstr("systemd app: [x]"));

  // About 200 KiB of padding beside a real item stays a normal request: the login item is written
  // to login.defs.
  std::string flat = R"({"security":{"login":{"PASS_MAX_DAYS":"90"}},"pad":")";
  flat += std::string(200 * 1024, 'a') + "\"}";
  auto large = Run(flat);
  EXPECT_EQ(large.result.Code, 0);
  EXPECT_THAT(large.result.Content, HasSubstr("login security: [PASS_MAX_DAYS]"));
  EXPECT_THAT(Host("/etc/login.defs"), HasSubstr("PASS_MAX_DAYS 90"));
}

// A file step that fails (the backup's directory, the rotation of the oldest backup, the backup
// copy, the replacement) fails that item alone with the step's error: the task is still answered,
// the file keeps its old content, no temporary file is left beside it and nothing is restarted.
TEST_F(WriteConfigTest, AFailedFileStepFailsTheItemAndLeavesTheFileAsItWas) {
  // One injected failure: the file operation to fail and the host path it is matched against.
  struct Case {
    const char* op;
    const char* part;   // of the host path whose step fails
    // The "{}" placeholder is filled with the kit's host root by fmt::format further down.
    const char* error;  // the item's error up to the step's path, "{}" for the host root
  };
  for (const Case& c : {
           Case{"MakeDirectories", "/etc/ssh",
                "backup failed: failed to create directory: MakeDirectories {}/etc/ssh"},
           Case{"Remove", "/etc/ssh/sshd_config.2020",
                "backup failed: failed to remove old backup: Remove "
                "{}/etc/ssh/sshd_config.20200101000010"},
           Case{"CopyFile", "/etc/ssh/sshd_config.",
                "backup failed: failed to create backup: CopyFile {}/etc/ssh/sshd_config."},
           Case{"ReplaceFile", "/etc/ssh/sshd_config",
                "write file /etc/ssh/sshd_config failed: ReplaceFile {}/etc/ssh/sshd_config"},
       }) {
    SCOPED_TRACE(c.op);
    // A fresh kit per case, so a file left by one case cannot affect the next.
    testing::HandlerKit kit;
    testing::WriteCatalogueHost(kit.host_root());
    kit.runner->Permissive();
    // Ten backups already, the first the oldest: a new one removes it first.
    const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 10; ++i) {
      const auto backup = testing::WriteFile(
          kit.HostPath("/etc/ssh/sshd_config.202001010000" + std::to_string(10 + i)), "old");
      std::filesystem::last_write_time(backup, then + std::chrono::seconds(i));
    }
    // RecordingFiles makes the named operation fail on the matching path. Putting it into deps
    // routes the handler's file steps through it.
    testing::RecordingFiles files;
    files.Fail(c.op, kit.HostPath(c.part).string());
    event::HandlerDeps deps = kit.Deps();
    deps.files = &files;
    auto a = testing::RunTask(*kit.Make<WriteConfig>(deps),
                              R"({"security":{"sshd":{"PermitRootLogin":"no"}}})");

    EXPECT_EQ(a.result.Code, 0);
    EXPECT_THAT(a.result.Content,
                HasSubstr("\nFailure : \nsshd security: [PermitRootLogin] - err: " +
                          fmt::format(fmt::runtime(c.error), kit.host_root().string())));
    // The item's error ends with the text of the injected failure.
    EXPECT_THAT(a.result.Content, ::testing::EndsWith(": input/output error"));
    EXPECT_EQ(testing::ReadFile(kit.HostPath("/etc/ssh/sshd_config")), "PermitRootLogin yes\n");
    // Only sshd_config and its backups remain in the directory, with no leftover ".tmp" file.
    for (const auto& e : std::filesystem::directory_iterator(kit.HostPath("/etc/ssh"))) {
      EXPECT_THAT(e.path().filename().string(), StartsWith("sshd_config"));
      EXPECT_THAT(e.path().filename().string(), Not(::testing::EndsWith(".tmp")));
    }
    EXPECT_THAT(kit.runner->Commands(), Not(Contains("systemctl restart sshd")));
    // Proves the failing operation was actually reached, so the case is not passing by accident.
    EXPECT_THAT(files.Paths(c.op), Not(IsEmpty()));
  }
}

// With one task type counted as running, only SCRIPT sets a conflict. IsRunning is true except
// when the running type is WRITECONFIG itself.
TEST(WriteConfigRow, WaitsForOtherWorkButNotForASystemScan) {
  testing::HandlerKit kit;
  auto handler = kit.Make<WriteConfig>();
  for (auto [running, waits] : {std::pair{SCRIPT, true}, {REGISTER, false}, {WRITECONFIG, false}}) {
    SCOPED_TRACE(running);
    // A new map on each iteration keeps exactly one counter nonzero.
    utils::CacheStatMap stats = NewCacheStatMap();
    stats.at(running)->Increment();
    types::ExecutorTask task = handler->Executor(stats, {});
    EXPECT_EQ(task.HasConflictEvent, waits);
    EXPECT_EQ(task.IsRunning, running != WRITECONFIG);
  }
}

}  // namespace
}  // namespace oska::event::writeconfig
