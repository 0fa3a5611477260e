/*
 * Tests ConfigLoader::WatchConfig, which watches the configuration file and sends each accepted
 * change as an AgentConfig on a channel. The fixture writes a full file, builds a loader with a
 * FakeClock, no environment and an observer of handled events, and only then starts the watch.
 * Tests edit the file and wait on the channel, the observer's record, or both. The outcomes
 * covered are passed on, same hash, debounced, not passed on for a replaced or empty file,
 * unreadable for broken YAML, and stopped when the loader is destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "config/loader.h"
#include "config_test_util.h"

namespace oska::config {
namespace {

using namespace std::chrono_literals;
using testing::FullConfig;
using testing::ReplaceFile;
using testing::TempDir;
using testing::WriteFile;

// Collects what the change handler did, so that tests can wait for the n-th handled event.
class Handled {
 public:
  // The callback captures this, so the Handled object must outlive every call the loader makes to
  // it.
  std::function<void(const HandledEvent&)> Observer() {
    return [this](const HandledEvent& e) {
      base::MutexLock lock(mu_);
      events_.push_back(e);
      cv_.SignalAll();
    };
  }
  // The n-th event (1-based), or nullopt after 10 s.
  std::optional<HandledEvent> Wait(std::size_t n) {
    // The deadline is fixed once, so wakeups that bring too few events do not extend the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    base::MutexLock lock(mu_);
    while (events_.size() < n) {
      // A single signal may bring fewer than n events, so the count is checked again after each
      // wake.
      if (cv_.WaitUntil(mu_, deadline) == std::cv_status::timeout) return std::nullopt;
    }
    return events_[n - 1];
  }
  std::size_t Count() {
    base::MutexLock lock(mu_);
    return events_.size();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<HandledEvent> events_ GUARDED_BY(mu_);
};

class WatchTest : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so the directory exists when the path is taken from it.
  WatchTest() : path_(dir_.File("agent.yaml")) {
    WriteFile(path_, FullConfig("10.0.0.1"));
    LoaderOptions o;
    o.clock = &clock_;
    o.on_event = handled_.Observer();
    o.env = [](const std::string&) { return std::nullopt; };
    loader_ = std::make_unique<ConfigLoader>(std::move(o));
    AgentOptions opts;
    opts.Config = path_;
    changes_ = loader_->WatchConfig(opts);
  }

  // The next configuration handed over, waiting at most 10 s.
  std::optional<AgentConfig> Next() {
    // A timeout and a closed channel both end Receive with an error, and both become nullopt here.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto got = changes_->Receive(ctx);
    if (!got.ok()) return std::nullopt;
    return std::move(got).value();
  }

  TempDir dir_;
  const std::string path_;
  base::FakeClock clock_;
  // Declared before loader_, so it is destroyed after it, and the watcher has stopped before the
  // observer it calls goes away.
  Handled handled_;
  std::unique_ptr<ConfigLoader> loader_;
  std::shared_ptr<base::Channel<AgentConfig>> changes_;
};

TEST_F(WatchTest, InPlaceWriteIsPassedOnAndTheSameBytesAreNot) {
  WriteFile(path_, FullConfig("10.0.0.2"));
  auto got = Next();
  ASSERT_TRUE(got && got->Base);
  EXPECT_EQ(got->Base->ClientIP, "10.0.0.2");
  auto first = handled_.Wait(1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->event.write);
  EXPECT_EQ(first->outcome, WatchOutcome::kPassedOn);
  EXPECT_EQ(first->hash, FileHash(path_));

  // Rewriting identical bytes, well after the debounce window, changes nothing.
  clock_.Advance(1s);
  WriteFile(path_, FullConfig("10.0.0.2"));
  auto second = handled_.Wait(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, WatchOutcome::kSameHash);
  EXPECT_TRUE(changes_->TryReceive().empty());
}

TEST_F(WatchTest, WritesWithinTheDebounceTimeAreIgnored) {
  WriteFile(path_, FullConfig("10.0.0.2"));
  ASSERT_TRUE(Next());
  // 150 ms after the accepted write is still inside the window; the next write, at 250 ms, is
  // outside it.
  clock_.Advance(150ms);
  WriteFile(path_, FullConfig("10.0.0.3"));
  auto ignored = handled_.Wait(2);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->outcome, WatchOutcome::kDebounced);

  clock_.Advance(100ms);  // 250 ms after the accepted change
  WriteFile(path_, FullConfig("10.0.0.4"));
  auto got = Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Base->ClientIP, "10.0.0.4");
}

TEST_F(WatchTest, ReplacementReachesTheHandlerButIsNotPassedOn) {
  // A rename over the file arrives as a create event, not a write, and is not sent on the channel.
  ReplaceFile(path_, FullConfig("10.0.0.5"));
  auto replaced = handled_.Wait(1);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->event.create);
  EXPECT_FALSE(replaced->event.write);
  EXPECT_EQ(replaced->outcome, WatchOutcome::kNotPassedOn);
  EXPECT_EQ(replaced->hash, FileHash(path_));

  // Its hash was not remembered: writing the same bytes in place is a change.
  WriteFile(path_, FullConfig("10.0.0.5"));
  auto got = Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Base->ClientIP, "10.0.0.5");
}

TEST_F(WatchTest, EmptyFileIsNotPassedOnNorRemembered) {
  WriteFile(path_, "");
  auto emptied = handled_.Wait(1);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->event.write);
  // An empty file is not sent, and its hash is not kept, so the next full write is still a change.
  EXPECT_EQ(emptied->outcome, WatchOutcome::kNotPassedOn);

  WriteFile(path_, FullConfig("10.0.0.6"));
  auto got = Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Base->ClientIP, "10.0.0.6");
}

TEST_F(WatchTest, HalfWrittenFileIsNotAChange) {
  WriteFile(path_, "base: [unclosed\n");
  auto broken = handled_.Wait(1);
  ASSERT_TRUE(broken);
  // Broken YAML from a write still in progress counts as unreadable, and nothing reaches the
  // channel.
  EXPECT_EQ(broken->outcome, WatchOutcome::kUnreadable);
  EXPECT_TRUE(changes_->TryReceive().empty());
}

TEST_F(WatchTest, StoppingReleasesABlockedHandOver) {
  WriteFile(path_, FullConfig("10.0.0.7"));  // nobody receives it
  // Stop while the watcher may wait in its hand-over; it must end and be joined either way.
  loader_.reset();
  EXPECT_TRUE(changes_->IsClosed());
  ASSERT_LE(handled_.Count(), 1u);
  if (handled_.Count() == 1) {
    EXPECT_EQ(handled_.Wait(1)->outcome, WatchOutcome::kStopped);
  }
}

TEST_F(WatchTest, WatchConfigReturnsTheSameChannel) {
  AgentOptions opts;
  opts.Config = path_;
  EXPECT_EQ(loader_->WatchConfig(opts), changes_);
}

// A path that cannot be watched still yields a channel, already closed, never a null pointer.
TEST(WatchSetupTest, MissingDirectoryGivesAClosedChannel) {
  ConfigLoader loader;
  AgentOptions opts;
  opts.Config = "/nonexistent-oska-dir/agent.yaml";
  auto changes = loader.WatchConfig(opts);
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->IsClosed());
}

// Runs in the death-test child: watches `path`, breaks it, waits for the watcher to react.
void WatchAndBreak(const std::string& path) {
  ConfigLoader loader;
  AgentOptions opts;
  opts.Config = path;
  auto changes = loader.WatchConfig(opts);
  // Reading the broken file in the watcher ends the process with code 1, as the loader does;
  // Receive bounds the wait to 10 s.
  WriteFile(path, "log:\n  log_level: abc\n");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  (void)changes->Receive(ctx);
  std::exit(0);  // only reached when the watcher did not end the process
}

TEST(WatchDeathTest, WrongTypeInAChangedFileEndsTheProcess) {
  TempDir dir;
  const std::string path = dir.File("agent.yaml");
  WriteFile(path, FullConfig());
  EXPECT_EXIT(WatchAndBreak(path), ::testing::ExitedWithCode(1),
              "cannot parse 'log.log_level' as uint32");
}

}  // namespace
}  // namespace oska::config
