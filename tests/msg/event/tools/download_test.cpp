/*
 * Tests `DownloadFileUsingGet` against a local test server world, writing into a temporary
 * directory. The `DownloadTest` fixture builds a `DownloadEnv` from the world's TLS service, a log
 * capture and a file layer that records each call, so tests can check retries, renames and
 * removals as well as the result. The cases cover streaming with the final mode, three numbered
 * attempts, a size cap, link replacement, scheme rules, an untrusted certificate, the plain-HTTP
 * setting, and stalls ended by the low-speed limit or by cancellation. `PlainServer` supplies a
 * loopback HTTP server whose `/stall` route holds requests until released.
 */
#include "msg/event/tools/download/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "msg/event/securityreinforce/world.h"
#include "msg/event/tools/download/fetch.h"
#include "support/handler_kit.h"
#include "support/log_capture.h"
#include "support/recording_files.h"
#include "support/scoped.h"

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const auto* const kTrust = testing::HardeningTrust();

class DownloadTest : public ::testing::Test {
 protected:
  // The file layer records every call by name, such as `Rename`, `Remove` or `CreateExclusive`,
  // with its path.
  DownloadEnv Env() {
    DownloadEnv env;
    env.tls = &world_.tls;
    env.logger = logs_.logger();
    env.files = &files_;
    return env;
  }
  base::Status Get(const std::string& url, const fs::path& to, const DownloadOptions& o = {}) {
    // Passes an empty fourth argument and the `GET` method.
    return DownloadFileUsingGet(base::Context::Background(), Env(), url, "", "GET", to, o);
  }
  // Sorted names in the output directory, used to prove that no partial file remains.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::HardeningWorld world_;
  testing::LogCapture logs_;
  testing::RecordingFiles files_;
  testing::TempDir out_{"oska-dl"};
};

TEST_F(DownloadTest, StreamsTheFileIntoPlaceWithItsMode) {
  // A body of 300 KiB with a distinct tail, so only a complete transfer compares equal.
  std::string body(300 * 1024, 'x');
  body += "end";
  world_.PutFile("pkg/a.rpm", body);
  const fs::path to = out_.path() / "a.rpm";
  ASSERT_TRUE(Get(world_.Url("pkg/a.rpm"), to).ok());
  EXPECT_EQ(testing::ReadFile(to), body);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"a.rpm"});
  EXPECT_TRUE(logs_.WithPrefix("Retry #").empty());
  // A single rename onto the destination and no removal is what one successful attempt leaves.
  EXPECT_EQ(files_.Paths("Rename"), std::vector<std::string>{to.string()});
  EXPECT_TRUE(files_.Paths("Remove").empty());
}

TEST_F(DownloadTest, ThreeFailuresAreNumberedInOneError) {
  auto st = Get(world_.Url("none.rpm"), out_.path() / "none.rpm");
  ASSERT_FALSE(st.ok());
  // Attempts are numbered from #1 in the error, but the retry log counts from 0.
  EXPECT_EQ(st.error().text(),
            "All attempts fail:\n#1: unexpected status code: 404\n#2: unexpected status code: "
            "404\n#3: unexpected status code: 404");
  auto retries = logs_.WithPrefix("Retry #");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[0].message, "Retry #0: unexpected status code: 404");
  EXPECT_EQ(retries[2].message, "Retry #2: unexpected status code: 404");
  EXPECT_TRUE(Entries().empty());
  // Each attempt's partial file went again through the same files that made it.
  EXPECT_EQ(files_.Paths("Remove"), files_.Paths("CreateExclusive"));
  EXPECT_EQ(files_.Paths("Remove").size(), 3u);
}

TEST_F(DownloadTest, TooLargeABodyIsCutOffAndLeavesTheOldFile) {
  world_.PutFile("big.bin", std::string(200 * 1024, 'b'));
  const fs::path to = out_.path() / "big.bin";
  std::ofstream(to) << "old";
  DownloadOptions o;
  // 64 KiB is 65536 bytes, well below the 200 KiB body, so the cap trips mid-stream.
  o.max_bytes = 64 * 1024;
  auto st = Get(world_.Url("big.bin"), to, o);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("the file is larger than 65536 bytes"));
  EXPECT_EQ(testing::ReadFile(to), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"big.bin"});
}

TEST_F(DownloadTest, ALinkAtTheDestinationIsReplacedNotFollowed) {
  world_.PutFile("t.conf", "new");
  testing::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  std::ofstream(victim) << "keep";
  const fs::path to = out_.path() / "t.conf";
  // The destination is a link to a file outside the output directory; the download must replace
  // the link.
  fs::create_symlink(victim, to);
  ASSERT_TRUE(Get(world_.Url("t.conf"), to).ok());
  EXPECT_FALSE(fs::is_symlink(to));
  EXPECT_EQ(testing::ReadFile(to), "new");
  EXPECT_EQ(testing::ReadFile(victim), "keep");
}

TEST_F(DownloadTest, OnlyHttpsUnlessTheServerIsPlainHttp) {
  const std::size_t before = world_.Requests();
  for (const char* url :
       {"http://127.0.0.1:1/a", "ftp://127.0.0.1/a", "file:///etc/passwd", "127.0.0.1/a"}) {
    SCOPED_TRACE(url);
    auto st = Get(url, out_.path() / "a");
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text(), StartsWith("refusing to download"));
  }
  EXPECT_TRUE(logs_.WithPrefix("Retry #").empty());
  EXPECT_EQ(world_.Requests(), before);
  EXPECT_TRUE(AllowsPlainHttp("http://10.0.0.5:8080"));
  EXPECT_FALSE(AllowsPlainHttp("10.0.0.5:8443"));
  // With a plain-http server the scheme is allowed and the attempt is made (nothing listens).
  DownloadOptions plain;
  plain.allow_plain_http = true;
  // Once allowed, plain HTTP is attempted; port 1 has no listener, so the attempts themselves
  // fail.
  auto st = Get("http://127.0.0.1:1/a", out_.path() / "a", plain);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), StartsWith("All attempts fail:"));
}

TEST_F(DownloadTest, AServerOutsideTheTrustStoreIsRefused) {
  world_.PutFile("t.conf", "x");
  // A trust store that holds none of the server's certificate.
  net::TLSService untrusting;
  {
    testing::TempDir empty;
    std::ofstream(empty.path() / "roots.pem") << "";
    // Both variables point at an empty store only while the certificates load, and are restored
    // when the scope ends.
    testing::ScopedEnv file("SSL_CERT_FILE", (empty.path() / "roots.pem").string());
    testing::ScopedEnv dir("SSL_CERT_DIR", empty.path().string());
    ASSERT_TRUE(untrusting.UpdateCertificate("", "").ok());
  }
  DownloadEnv env = Env();
  env.tls = &untrusting;
  auto st = DownloadFileUsingGet(base::Context::Background(), env, world_.Url("t.conf"), "", "GET",
                                 out_.path() / "t.conf");
  ASSERT_FALSE(st.ok());
  // `#3` shows that all three attempts were made and failed on the handshake.
  EXPECT_THAT(st.error().text(), HasSubstr("#3: GET"));
  EXPECT_TRUE(Entries().empty());
}

// A plain-HTTP server on a loopback port: "/t.conf" answers at once, "/stall" holds the request
// until released (or the server stops), and tells the test that it holds one.
class PlainServer {
 public:
  // Binds any free loopback port, serves on its own thread and spins until it is running, so `Url`
  // works as soon as the constructor returns.
  PlainServer() {
    server_.Get("/t.conf", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("TEMPLATE_NAME=x\n", "text/plain");
    });
    // Counts the held request and wakes waiters, then blocks until `Release`.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~PlainServer() {
    // Releasing first lets held handlers return, so `stop` and `join` do not hang.
    Release();
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Blocks until at least `n` requests have reached `/stall`, counted over the server's lifetime.
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because handlers run on server threads while the test reads it.
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  // `held_` and `released_` are guarded by `mu_` and signalled through `cv_`.
  int held_ = 0;
  bool released_ = false;
};

// Code never comes over plain HTTP unless the configuration says so explicitly; the refusal
// names the setting, and nothing reaches the server.
TEST_F(DownloadTest, PlainHttpOnlyWithTheSetting) {
  PlainServer plain;
  testing::HandlerKit kit;
  event::HandlerDeps deps = world_.Deps(kit);
  auto& server = *kit.pool.options().AgentConfig->Base;
  server.ServerIP = "http://127.0.0.1:1";  // a plain-http server address alone allows nothing
  const fs::path to = out_.path() / "t.conf";
  auto st =
      DownloadFileUsingGet(base::Context::Background(), Env(), plain.Url("/t.conf"), "", "GET", to,
                           DownloadOptionsFor(deps, 1 << 20, std::chrono::seconds(5)));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("only https:// addresses are fetched (plain HTTP needs "
                                           "allow_plain_http_downloads: true)"));
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_FALSE(fs::exists(to));

  // Turns on the setting and points the server address at the plain server's base URL.
  server.AllowPlainHttpDownloads = true;
  server.ServerIP = plain.Url("");
  st = DownloadFileUsingGet(base::Context::Background(), Env(), plain.Url("/t.conf"), "", "GET", to,
                            DownloadOptionsFor(deps, 1 << 20, std::chrono::seconds(5)));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(testing::ReadFile(to), "TEMPLATE_NAME=x\n");
}

// A server that takes the request and sends nothing: every attempt ends at the low-speed limit
// and the download fails with the three attempts named; the task's end is seen while it waits.
TEST_F(DownloadTest, AStalledServerEndsEachAttemptAndACancellationEndsTheWait) {
  PlainServer plain;
  DownloadOptions o;
  o.allow_plain_http = true;
  // With a 1-second low-speed limit, each stalled attempt ends with `no data received for 1 s`.
  o.low_speed_time = std::chrono::seconds(1);
  auto st = Get(plain.Url("/stall"), out_.path() / "s", o);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), StartsWith("All attempts fail:"));
  for (const char* n : {"#1: ", "#2: ", "#3: "}) {
    EXPECT_THAT(st.error().text(), HasSubstr(std::string(n) + "GET \"" + plain.Url("/stall") +
                                             "\": no data received for 1 s"));
  }
  EXPECT_TRUE(Entries().empty());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A zero limit disables the low-speed cutoff.
  o.low_speed_time = std::chrono::seconds(0);  // only the cancellation can end it
  std::thread canceller([&, cancel = cancel] {
    // The three held requests from the first part are never released, so a fourth means this
    // call's first attempt is waiting.
    plain.WaitHeld(4);
    cancel();
  });
  st = DownloadFileUsingGet(ctx, Env(), plain.Url("/stall"), "", "GET", out_.path() / "s", o);
  canceller.join();
  ASSERT_FALSE(st.ok());
  // One attempt only: the retries stop with the task.
  EXPECT_THAT(st.error().text(), HasSubstr("#1: "));
  EXPECT_THAT(st.error().text(), Not(HasSubstr("#2: ")));
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace oska::event::tools
