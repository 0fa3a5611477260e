// The agent version report: one attempt against a recording dispatcher with the real reader on
// a private install root, and the whole report (start delay, polling, failure) on a FakeClock.
#include "task/version_report.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/random.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "utils/aes_cipher.h"
#include "utils/payload_key.h"

namespace oska::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Implements the dispatcher interface so the tests can see each publication. Every method other
// than Publish does nothing or returns empty.
class RecordingPool : public types::IPool {
 public:
  std::vector<std::string> GetRunningMsgIDs() override { return {}; }
  base::Status Publish(const base::ContextPtr&, const std::string& msg_id,
                       const types::Publish& publication) override {
    base::MutexLock lock(mu_);
    ids_.push_back(msg_id);
    published_.push_back(publication);
    // The id and publication are recorded before the failure is returned, so a failed attempt
    // still counts in published() and ids().
    if (fail_) return base::Error("broker gone");
    return base::Ok();
  }
  types::ErrorChannelPtr ReadErrChan() override { return nullptr; }
  void RegisterConsumerMust(const base::ContextPtr&, int) override {}
  void RegisterEventMust() override {}
  void RegisterRouterMust(const base::ContextPtr&) override {}
  void Release(const base::ContextPtr&) override {}
  void UnregisterHandler(const base::ContextPtr&) override {}

  // From here on every Publish returns an error. Nothing resets it.
  void Fail() {
    base::MutexLock lock(mu_);
    fail_ = true;
  }
  // Returns a copy taken under the lock, so the test thread can read while the report worker may
  // still be publishing.
  std::vector<types::Publish> published() const {
    base::MutexLock lock(mu_);
    return published_;
  }
  std::vector<std::string> ids() const {
    base::MutexLock lock(mu_);
    return ids_;
  }

 private:
  // Mutable so the const accessors can lock it.
  mutable base::Mutex mu_;
  bool fail_ GUARDED_BY(mu_) = false;
  std::vector<types::Publish> published_ GUARDED_BY(mu_);
  std::vector<std::string> ids_ GUARDED_BY(mu_);
};

// One test's setup: an empty install root under a temporary directory, the recording pool,
// captured logs, and options whose UUID, version 1.1 and return topic the published report echoes
// back.
struct World {
  TempDir root{"oska-report"};
  RecordingPool pool;
  LogCapture logs;
  config::AgentOptions options;

  World() {
    options.AgentConfig = std::make_shared<config::AgentConfig>();
    options.AgentConfig->Base = std::make_shared<config::Base>();
    options.AgentConfig->Base->UUID = "agent-uuid-1";
    options.AgentConfig->Base->Version = "1.1";
    options.AgentConfig->Mqtt = std::make_shared<config::Mqtt>();
    options.AgentConfig->Mqtt->ReturnTopic = "server/return";
  }
  fs::path InfoFile() const { return root.path() / "var/log/update_info.txt"; }
  void WriteInfo(const std::string& text) const {
    // The temporary root starts empty, so var/log has to be created before the write.
    fs::create_directories(InfoFile().parent_path());
    std::ofstream(InfoFile(), std::ios::binary) << text;
  }
  UpdateInfoReader Reader() const {
    // Captures this, so the World must outlive any report that still holds the reader.
    return [this] {
      return event::tools::CheckAgentUpdate(event::SystemFiles(), logs.logger(), root.path());
    };
  }
  // Runs one report attempt. The default null cipher is the case whose test expects the plain JSON
  // payload.
  base::Result<bool> Check(const utils::AESCipher* cipher = nullptr) {
    return checkUpgradeWithDeps(base::Context::Background(), options, pool, logs.logger(), Reader(),
                                cipher);
  }
  std::size_t Errors() const {
    std::size_t n = 0;
    for (const auto& e : logs.Entries()) {
      // Counts entries whose level compares at or below kError.
      if (e.level <= log::Level::kError) ++n;
    }
    return n;
  }
};

// The record the reader parses. Its messageId m1 becomes the publish id and the messageId
// property, and currentVersion 1.0 appears as the version before the upgrade in the content.
constexpr std::string_view kInfo =
    R"({"messageId":"m1","currentVersion":"1.0","preScriptsStdout":"","postScripts":"echo"})";

// With no update file the attempt still counts as done (ok and true), publishes nothing and logs
// no error.
TEST(VersionReport, WithoutTheFileNothingIsPublishedAndNothingLogged) {
  World w;
  auto done = w.Check();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  EXPECT_TRUE(w.pool.published().empty());
  EXPECT_EQ(w.Errors(), 0u);
}

TEST(VersionReport, PublishesOneRetainedResultAndTheFileIsGone) {
  World w;
  w.WriteInfo(std::string(kInfo));
  auto done = w.Check();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  // Exactly one publication: QoS 1, retained, on the return topic from the options.
  ASSERT_EQ(w.pool.published().size(), 1u);
  const types::Publish p = w.pool.published()[0];
  EXPECT_EQ(w.pool.ids()[0], "m1");
  EXPECT_EQ(p.Topic, "server/return");
  EXPECT_EQ(p.QoS, 1);
  EXPECT_TRUE(p.Retain);
  ASSERT_TRUE(p.Properties);
  const types::UserProperties expected = {{"ACK", "0"},
                                          {"messageId", "m1"},
                                          {"uuid", "agent-uuid-1"},
                                          {"seq", "0"},
                                          {"tag", "agentUpdate"}};
  EXPECT_EQ(p.Properties->User, expected);
  // Keys come out in the order code, content, data, uuid, messageId, type. The content joins 1.0
  // from the file with 1.1 from the options, and type is 9.
  EXPECT_EQ(p.Payload, R"({"code":0,"content":"升级成功， 升级前版本： 1.0, 升级后版本： 1.1",)"
                       R"("data":{"upgradedVersion":"1.1","installedAt":""},"uuid":"agent-uuid-1",)"
                       R"("messageId":"m1","type":9})");
  // Removing the file is what makes the second check below publish nothing.
  EXPECT_FALSE(fs::exists(w.InfoFile()));

  // A second start finds nothing to report.
  ASSERT_TRUE(w.Check().ok());
  EXPECT_EQ(w.pool.published().size(), 1u);
}

TEST(VersionReport, WithTheCipherThePayloadIsTheEncryptedJson) {
  World w;
  w.options.AgentConfig->Base->CipherEnable = true;
  auto cipher = utils::AESCipher::Create(
      utils::PayloadKey("0123456789abcdef0123456789abcdef", "fedcba9876543210"));
  ASSERT_TRUE(cipher.ok());
  w.WriteInfo(std::string(kInfo));
  // CipherEnable and a cipher together make the payload ciphertext, so the test decrypts it with
  // the same key before parsing.
  ASSERT_TRUE(w.Check(&*cipher).ok());
  ASSERT_EQ(w.pool.published().size(), 1u);
  auto plain = cipher->Decrypt(w.pool.published()[0].Payload);
  ASSERT_TRUE(plain.ok());
  auto doc = nlohmann::json::parse(*plain);
  EXPECT_EQ(doc["messageId"], "m1");
  EXPECT_EQ(doc["type"], 9);
  EXPECT_EQ(doc["code"], 0);
}

TEST(VersionReport, AMalformedFileIsDeletedAndNotReported) {
  World w;
  w.WriteInfo("{not json");
  auto done = w.Check();
  ASSERT_TRUE(done.ok());
  // A file that cannot be parsed still counts as done. It is deleted so it cannot fail again on
  // every start, and each of the two error lines is logged once.
  EXPECT_TRUE(*done);
  EXPECT_TRUE(w.pool.published().empty());
  EXPECT_FALSE(fs::exists(w.InfoFile()));
  EXPECT_EQ(w.logs.WithPrefix("解析JSON错误:").size(), 1u);
  EXPECT_EQ(w.logs.WithPrefix("check update err:").size(), 1u);
}

TEST(VersionReport, RunsOnceAfterTheDelayAndAFailedPublicationIsLoggedTwiceAndNotRepeated) {
  World w;
  w.pool.Fail();
  w.WriteInfo(std::string(kInfo));
  base::FakeClock clock;
  base::SeededRandom random(7);
  // The clock, the random source (seed 7) and the reader are injected so the test controls time
  // and the start delay.
  VersionReportEnv env;
  env.clock = &clock;
  env.random = &random;
  env.reader = w.Reader();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto report = RegisterCheckUpgradeMust(w.options, w.pool, w.logs.logger(), ctx, env);
  ASSERT_EQ(w.logs.WithPrefix("after ").size(), 1u);
  const std::string line = w.logs.WithPrefix("after ")[0].message;
  // The log line starts with "after " (6 characters), so stoi reads the delay in seconds from
  // there. It must fall between 6 and 11.
  const int delay = std::stoi(line.substr(6));
  EXPECT_GE(delay, 6);
  EXPECT_LE(delay, 11);

  // Waits until the worker is actually sleeping on the delay, so the Advance below is not applied
  // before anyone waits.
  ASSERT_TRUE(clock.WaitEntered("version report delay", 1, 10s));
  clock.Advance(std::chrono::seconds(delay));
  // After the delay the worker waits once more. Nothing has been published until a further 10 s
  // pass.
  ASSERT_TRUE(clock.WaitEntered("version report", 1, 10s));
  EXPECT_TRUE(w.pool.published().empty());
  clock.Advance(10s);
  ASSERT_TRUE(w.logs.WaitFor("report agent version fail,err:", 1, 10s));
  report->Stop();
  // Despite the failure there was exactly one attempt, the worker entered the "version report"
  // wait only once, and the broker error is logged with message id m1. So a failed publication is
  // never retried.
  EXPECT_EQ(w.pool.published().size(), 1u);
  EXPECT_EQ(w.logs.WithPrefix("升级发送失败,err:broker gone,msgID:m1").size(), 1u);
  EXPECT_EQ(clock.Entered("version report"), 1);
  cancel();
}

}  // namespace
}  // namespace oska::task
