// A download whose server stalls in the middle of the body, end to end: the real binary runs a
// hardening tool install (the first step of which is the package's download) from a real HTTPS
// server that sends the headers and part of the body and then nothing. With the stall limit
// lowered in the configuration to 1 s the task answers its download failure within seconds
// (about 7 s an attempt: the transport judges the rate over its last five seconds, and the part
// sent before the stall counts for that long), after the three attempts, and leaves nothing in
// the download directory.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/agent_harness.h"
#include "support/scoped.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPackagePath = "/pkg/security-reinforce-1.0-1.x86_64.rpm";
constexpr std::size_t kPromised = 1 << 20;
constexpr std::size_t kSent = 64 << 10;

// An HTTPS server on a free loopback port, with a certificate for 127.0.0.1 made for the run,
// whose package path promises a megabyte, sends 64 KiB of it and then stalls until it is
// released (bounded, so that a failing test cannot hang it).
class StallingServer {
 public:
  StallingServer() {
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key_.string(), cert_.string());
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "openssl could not make the server's certificate";
      return;
    }
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    server_->Get(kPackagePath, [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      res.set_content_provider(kPromised, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   const std::string part(kSent, 'x');
                                   return sink.write(part.data(), part.size());
                                 }
                                 std::unique_lock lock(mu_);
                                 cv_.wait_for(lock, 60s, [this] { return released_; });
                                 return false;
                               });
    });
    // One request a connection: the agent's client keeps no connection of this server that
    // could go stale between its heartbeat and the download.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!Eventually([this] { return server_->is_running(); })) ADD_FAILURE() << "no server";
  }
  ~StallingServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  const fs::path& cert() const { return cert_; }
  std::string origin() const { return fmt::format("127.0.0.1:{}", port_); }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  TempDir dir_{"oska-stall"};
  fs::path cert_ = dir_.path() / "cert.pem";
  fs::path key_ = dir_.path() / "key.pem";
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
};

TEST(DownloadStallEndToEnd, AServerStallingMidBodyFailsTheTaskWithinTheConfiguredLimit) {
  StallingServer server;
  AgentSetup setup;
  setup.server_ip = server.origin();
  setup.base_settings = {"download_stall_seconds: 1"};
  // The agent trusts the test server's certificate only.
  setup.env = {"SSL_CERT_FILE=" + server.cert().string()};
  auto h = AgentHarness::Start(setup);
  ASSERT_TRUE(h.ok()) << h.error().text();

  const std::string url = fmt::format("https://{}{}", server.origin(), kPackagePath);
  const auto start = std::chrono::steady_clock::now();
  // With the default limit of 30 s the answer would come after about 91 s, beyond the wait.
  SimRun r =
      (*h)->Send("SECURITYREINFORCEINSTALL",
                 json{{"medium_path", url}, {"file_name", "security-reinforce"}}.dump(), "", 45);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err << (*h)->AgentOutput();
  json res = ResultOf(r);
  ASSERT_TRUE(res.is_object()) << r.out;
  EXPECT_EQ(res["code"], 20501) << r.out;
  const std::string content = res["content"].get<std::string>();
  EXPECT_EQ(content.rfind("安全加固工具下载失败 : All attempts fail:", 0), 0u) << content;
  for (const char* n : {"#1: ", "#2: ", "#3: "}) {
    EXPECT_NE(content.find(fmt::format("{}GET \"{}\": no data received for 1 s", n, url)),
              std::string::npos)
        << content;
  }
  EXPECT_EQ(server.requests(), 3);
  std::cout << "stalled download answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // Neither the file nor a part of it stays behind.
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator((*h)->home() / "var/tmp", ec)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_TRUE((*h)->AgentAlive());
}

}  // namespace
}  // namespace oska::testing
