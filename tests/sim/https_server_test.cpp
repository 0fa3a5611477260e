// The simulator's HTTPS side over real TLS, with a certificate made for the test.
#include "https_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace oska::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process ID so parallel test processes don't share files;
    // remove_all first clears anything left by an earlier run that had the same PID.
    dir_ = fs::temp_directory_path() / ("sim-https-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "files/torva-manager/client-last-agent");
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    // Without a working openssl binary the fixture stops here, and every test fails in setup.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(dir_ / "files/torva-manager/client-last-agent/pkg.rpm") << "RPM-BYTES";
    // "secret" sits beside files/, not inside it, while files/link points to it. The download
    // tests expect the server to refuse the link even though its own path lies under the root.
    std::ofstream(dir_ / "secret") << "outside";
    fs::create_symlink(dir_ / "secret", dir_ / "files/link");
  }
  void TearDown() override {
    // The server is destroyed before its directory is removed, so it has stopped serving and
    // writing record.jsonl before the files go.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Calling this again starts a new server with the same record path while the previous one is
  // still held in server_, and only then replaces it and the client. Empty user and password are
  // passed through as they are.
  void Start(HeartbeatAnswer answer = {}, std::string user = "", std::string password = "") {
    ServerOptions o;
    o.cert = dir_ / "cert.pem";
    o.key = dir_ / "key.pem";
    o.files = dir_ / "files";
    o.record = dir_ / "record.jsonl";
    o.heartbeat = answer;
    o.repair_user = user;
    o.repair_password = password;
    auto s = ManagementServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
    // The client is built from server_->port(), so no test hard-codes a port.
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    client_->set_ca_cert_path((dir_ / "cert.pem").c_str());
    client_->enable_server_certificate_verification(true);
  }

  // Reads record.jsonl as one JSON object per line, in file order; a malformed line makes
  // json::parse throw, which fails the test.
  std::vector<json> Records() {
    std::vector<json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<ManagementServer> server_;
  std::unique_ptr<httplib::SSLClient> client_;
};

// Heartbeat body shared by the tests; the recording test compares the recorded body to it byte for
// byte.
const char kBeat[] = R"({"uuid":"u","version":"1.0","clientIp":"10.0.0.2"})";

TEST_F(HttpsServerTest, HeartbeatAnswersAsConfigured) {
  struct Case {
    const char* answer;
    int status;
    std::string message;
  };
  // "ok" answers with the message 成功, "text:…" returns the text after the prefix as the message,
  // "error500" gives status 500, and "reboot" puts JSON text in message whose reboot field is
  // true.
  for (const Case& c : {Case{"ok", 200, "成功"}, Case{"text:not json", 200, "not json"},
                        Case{"error500", 500, ""}, Case{"reboot", 200, ""}}) {
    SCOPED_TRACE(c.answer);
    Start(*ParseHeartbeatAnswer(c.answer));
    auto res = client_->Post("/api/hosts/heartbeat", kBeat, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Non-200 answers skip the body checks.
    if (c.status != 200) continue;
    json body = json::parse(res->body);
    if (std::string(c.answer) == "reboot") {
      // The message field is itself JSON text, so it is parsed a second time.
      EXPECT_EQ(json::parse(body["message"].get<std::string>())["reboot"], true);
    } else {
      EXPECT_EQ(body["message"], c.message);
    }
  }
  // An unknown answer name is rejected by the parser, before any server starts.
  EXPECT_FALSE(ParseHeartbeatAnswer("maybe").ok());
}

TEST_F(HttpsServerTest, EveryRequestIsRecordedWithWhatMatters) {
  Start();
  // A uuid given as a number is rejected with 400, and a text/plain content type is rejected with
  // 415; both requests are still recorded.
  auto bad = client_->Post("/api/hosts/heartbeat", R"({"uuid":1})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto plain = client_->Post("/api/hosts/heartbeat", kBeat, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  ASSERT_TRUE(client_->Post("/api/hosts/heartbeat", kBeat, "application/json"));

  auto records = Records();
  // Three requests give three records in request order: the two rejected ones at 0 and 1, the
  // accepted one at 2.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["method"], "POST");
  EXPECT_EQ(records[2]["path"], "/api/hosts/heartbeat");
  // Lookups in the record use lower-case header names.
  EXPECT_EQ(records[2]["headers"]["content-type"], "application/json");
  EXPECT_EQ(records[2]["body"], kBeat);
  EXPECT_EQ(records[2]["status"], 200);
  EXPECT_EQ(records[0]["status"], 400);
}

TEST_F(HttpsServerTest, CveListAndRepair) {
  Start({}, "ops", "s3cret");
  // The list needs hostIp; without it the answer is 400. In the answer, code is the string "0" and
  // each id in data is an integer.
  auto list = client_->Get("/api/scanCve?hostIp=10.0.0.2");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  json msg = json::parse(list->body);
  EXPECT_EQ(msg["code"], "0");
  ASSERT_TRUE(msg["data"].is_array());
  EXPECT_TRUE(msg["data"][0]["id"].is_number_integer());
  auto nohost = client_->Get("/api/scanCve");
  ASSERT_TRUE(nohost);
  EXPECT_EQ(nohost->status, 400);

  const std::string good = R"({"cveIds":[101,102],"hostIp":"10.0.0.2","upgradedLatest":true})";
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    std::string body;
    int status;
  };
  // Missing or wrong credentials give 401, ids that aren't integers or a missing upgradedLatest
  // give 400, and only the last case is accepted.
  for (const Case& c : {Case{"no auth", nullptr, nullptr, good, 401},
                        Case{"wrong password", "ops", "nope", good, 401},
                        Case{"ids not integers", "ops", "s3cret",
                             R"({"cveIds":["a"],"hostIp":"h","upgradedLatest":false})", 400},
                        Case{"missing flag", "ops", "s3cret", R"({"cveIds":[],"hostIp":"h"})", 400},
                        Case{"good", "ops", "s3cret", good, 200}}) {
    SCOPED_TRACE(c.name);
    // Each case builds its own client, so basic auth set in one case does not carry into the next.
    httplib::SSLClient cli("127.0.0.1", server_->port());
    cli.set_ca_cert_path((dir_ / "cert.pem").c_str());
    if (c.user) cli.set_basic_auth(c.user, c.password);
    auto res = cli.Post("/api/cve/agent/repair", {{"Accept", "application/json"}}, c.body,
                        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(res->body)["code"], "0");
    }
  }
  // The last record belongs to the "good" case; the Authorization and Accept headers are stored
  // exactly as sent.
  auto last = Records().back();
  EXPECT_EQ(last["headers"]["authorization"], "Basic b3BzOnMzY3JldA==");
  EXPECT_EQ(last["headers"]["accept"], "application/json");
}

TEST_F(HttpsServerTest, DownloadsStayInsideTheFilesDirectory) {
  Start();
  auto pkg = client_->Get("/torva-manager/client-last-agent/pkg.rpm");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->status, 200);
  EXPECT_EQ(pkg->body, "RPM-BYTES");
  // A POST to the same path also returns the file's content.
  auto post = client_->Post("/torva-manager/client-last-agent/pkg.rpm");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "RPM-BYTES");
  // A missing file, ".." at the root and inside a subdirectory, the symlink to a file outside the
  // root, and the directories themselves (root and torva-manager) all answer 404.
  for (const char* path : {"/torva-manager/client-last-agent/none.rpm", "/../secret",
                           "/torva-manager/../../secret", "/link", "/", "/torva-manager"}) {
    SCOPED_TRACE(path);
    auto res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(HttpsServerTest, ServedFilesHaveTheirMd5) {
  Start();
  // The /sim/md5 prefix followed by a download path returns the file's md5, its download path and
  // its size in bytes: "RPM-BYTES" is 9 bytes.
  auto sum = client_->Get("/sim/md5/torva-manager/client-last-agent/pkg.rpm");
  ASSERT_TRUE(sum);
  ASSERT_EQ(sum->status, 200);
  json j = json::parse(sum->body);
  // md5 of "RPM-BYTES"
  EXPECT_EQ(j["md5"], "8f82dd27c1340c7e29397fc9847c98ab");
  EXPECT_EQ(j["path"], "/torva-manager/client-last-agent/pkg.rpm");
  EXPECT_EQ(j["size"], 9);
  // The checksum route refuses the same things as downloads: a missing file, an escape with "..",
  // and the symlink.
  for (const char* path : {"/sim/md5/none.rpm", "/sim/md5/../secret", "/sim/md5/link"}) {
    SCOPED_TRACE(path);
    auto res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(HttpsServerTest, RefusesWhatItCannotServe) {
  ServerOptions o;
  o.cert = dir_ / "cert.pem";
  o.key = dir_ / "key.pem";
  o.files = dir_ / "files";
  o.record = dir_ / "record.jsonl";
  o.host = "0.0.0.0";
  EXPECT_FALSE(ManagementServer::Start(o).ok());
  o.host = "127.0.0.1";
  o.cert = dir_ / "missing.pem";
  EXPECT_FALSE(ManagementServer::Start(o).ok());
  o.cert = dir_ / "cert.pem";
  o.files = dir_ / "nope";
  EXPECT_FALSE(ManagementServer::Start(o).ok());
  o.files = dir_ / "files";
  o.cve_list_json = "{}";
  EXPECT_FALSE(ManagementServer::Start(o).ok());
}

}  // namespace
}  // namespace oska::sim
