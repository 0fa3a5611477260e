// check, refresh and update as an operator runs them: the built binary against oska-sim serving
// HTTPS with a certificate made here, the answers typed on standard input or in a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/scoped.h"
#include "support/tmux_pane.h"

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sorted by CVE name, descending, they come as positions 1 to 4: 13, 12, 11, 14.
constexpr const char* kCves = R"([
  {"id": 11, "cveId": "CVE-2024-0001", "description": "first flaw", "issuedData": ""},
  {"id": 12, "cveId": "CVE-2024-0002", "description": "second flaw", "issuedData": ""},
  {"id": 13, "cveId": "CVE-2024-0003", "description": "third flaw", "issuedData": ""},
  {"id": 14, "cveId": "CVE-2023-9999", "description": "older flaw", "issuedData": ""}
])";

class CveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "files");
    for (const char* name : {"server", "other"}) {
      // The IP subjectAltName lets a certificate for an address pass verification; -nodes leaves
      // the key unencrypted so that it loads without a prompt.
      const std::string cmd =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
          " -addext subjectAltName=IP:127.0.0.1 -keyout " +
          dir_.File(std::string(name) + ".key") + " -out " + dir_.File(std::string(name) + ".pem") +
          " 2>/dev/null";
      // std::system returns 0 only when openssl ran and succeeded.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // On the first start address_ is empty, so the simulator chooses a free port, which is kept
    // for later restarts.
    StartSim("list", kCves);
    std::string config = home_.BasicConfig(1);
    config.replace(config.find("server_ip: 127.0.0.1:1"), 22, "server_ip: " + address_);
    home_.WriteConfig(config);
  }

  // (Re)starts the simulator on the same port, answering the list query as `answer` says.
  void StartSim(const std::string& answer, const std::string& cves) {
    // Stopping the old simulator first frees the port before the new one binds to it.
    sim_.reset();
    std::ofstream(dir_.File("cves.json")) << cves;
    const std::string listen = address_.empty() ? "127.0.0.1:0" : address_;
    sim_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{OSKA_SIM_BIN,
                                                                        "serve",
                                                                        "--listen",
                                                                        listen,
                                                                        "--cert",
                                                                        dir_.File("server.pem"),
                                                                        "--key",
                                                                        dir_.File("server.key"),
                                                                        "--files",
                                                                        dir_.File("files"),
                                                                        "--record",
                                                                        dir_.File("record.jsonl"),
                                                                        "--cve-list",
                                                                        dir_.File("cves.json"),
                                                                        "--cve-answer",
                                                                        answer,
                                                                        "--repair-user",
                                                                        "ops",
                                                                        "--repair-password",
                                                                        "s3cret"});
    // Waits until the simulator announces its address; on failure its output goes into the
    // message.
    ASSERT_TRUE(sim_->WaitForOutput("listening on 127.0.0.1:")) << sim_->Output();
    std::smatch m;
    const std::string out = sim_->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)")));
    // The first port found is reused on every restart, so the config written in SetUp stays valid.
    address_ = m[1];
  }

  // Runs the agent binary trusting `trusted` only (a PEM file; empty trusts nothing).
  ProgramRun Agent(const std::string& command, const std::string& input = "",
                   const std::string& trusted = "server.pem") {
    // An empty trusted name points SSL_CERT_FILE at an empty file so that no certificate is
    // trusted; SSL_CERT_DIR names a missing directory, so no other roots come in through it.
    const std::string roots = trusted.empty() ? dir_.File("none.pem") : dir_.File(trusted);
    if (trusted.empty()) std::ofstream(roots).flush();
    // OSKA_AGENT_HOME moves the agent's files into the test home, so the config and the cache come
    // from there.
    return RunProgram({AgentBinary().string(), command},
                      {{"OSKA_AGENT_HOME", home_.root().string()},
                       {"SSL_CERT_FILE", roots},
                       {"SSL_CERT_DIR", dir_.File("no-such-dir")}},
                      input);
  }

  std::vector<json> Requests(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(dir_.File("record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // The record holds one JSON object per line; only requests to the given path are kept, in
      // the order they were recorded.
      json j = json::parse(line);
      if (j["path"] == path) out.push_back(j);
    }
    return out;
  }

  fs::path Cache() const { return home_.root() / "etc/CVEcache_infos"; }

  // Members are destroyed in reverse order, so sim_ stops the simulator before dir_ removes its
  // files.
  TempDir dir_{"oska-cve-e2e"};
  AgentHome home_;
  std::unique_ptr<BackgroundProgram> sim_;
  std::string address_;
};

TEST_F(CveServerTest, RefreshSavesTheServersListAndCheckShowsIt) {
  // check on a fresh home prints nothing but creates the empty cache file.
  ProgramRun check = Agent("check");
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_TRUE(fs::is_regular_file(Cache()));

  ProgramRun refresh = Agent("refresh");
  ASSERT_EQ(refresh.status, 0) << refresh.out << refresh.err;
  const std::string saved = ReadFile(Cache());
  // The saved rows pad each CVE name to a fixed width and keep the first two server entries in the
  // server's order.
  EXPECT_NE(saved.find("|CVE                 |Description \n"
                       "|CVE-2024-0001       |first flaw \n"
                       "|CVE-2024-0002       |second flaw \n"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("/opt/oska-agent/usr/bin/torva-agent/oska-agent update\n"),
            std::string::npos);
  // The saved row ends in one space and the display adds another before the newline, hence two
  // spaces.
  EXPECT_NE(refresh.out.find("|CVE-2024-0003       |third flaw  \n"), std::string::npos)
      << refresh.out;

  auto asked = Requests("/api/scanCve");
  ASSERT_EQ(asked.size(), 1u);
  // The list query names the host by its address.
  EXPECT_EQ(asked[0]["query"]["hostIp"], "127.0.0.1");

  check = Agent("check");
  ASSERT_EQ(check.status, 0);
  // check shows exactly what refresh printed, since both read the same cache.
  EXPECT_EQ(check.out, refresh.out);

  // A server the host does not trust is not asked; the old list stays and is shown.
  ProgramRun untrusted = Agent("refresh", "", "other.pem");
  // A failed refresh is not fatal: the status stays 0, the error goes to stderr and the old cache
  // is shown.
  ASSERT_EQ(untrusted.status, 0) << untrusted.err;
  EXPECT_EQ(ReadFile(Cache()), saved);
  EXPECT_EQ(untrusted.out, refresh.out);
  EXPECT_NE(untrusted.err.find("CVE list not refreshed: failed to send request to https://" +
                               address_ + "/api/scanCve"),
            std::string::npos)
      << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
  // The TLS failure happens before any request reaches the simulator, so the recorded count stays
  // at one.
  EXPECT_EQ(Requests("/api/scanCve").size(), 1u);
}

TEST_F(CveServerTest, UpdateSendsTheChosenCvesWithBasicAuthentication) {
  // The answers are the user, a password with blanks around it, positions 3 and 1 on one line then
  // 2, q to finish, and Yes to upgrade to the latest.
  ProgramRun run = Agent("update", "ops\n  s3cret \n3 1\n2\nq\nYes\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("输入的用户: ops\n"), std::string::npos) << run.out;
  // The user is echoed back, but the password must not appear anywhere in the output.
  EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("是否升级: Yes\n"), std::string::npos);
  // By the order kCves notes, positions 3, 1 and 2 are ids 11, 13 and 12, and the summary lists
  // them by CVE name, descending.
  EXPECT_NE(run.out.find("3 CVEs will be fixed \n"
                         "|  CVE                   |  Description\n"
                         "|  CVE-2024-0003         |  third flaw\n"
                         "|  CVE-2024-0002         |  second flaw\n"
                         "|  CVE-2024-0001         |  first flaw\n"),
            std::string::npos)
      << run.out;
  // The server said "0": nothing more is printed.
  EXPECT_EQ(run.out.find("report"), std::string::npos) << run.out;

  auto repairs = Requests("/api/cve/agent/repair");
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["status"], 200);
  // The header carries the user and the blank-trimmed password joined by a colon, base64-encoded.
  EXPECT_EQ(repairs[0]["headers"]["authorization"], "Basic " + base::Base64Encode("ops:s3cret"));
  EXPECT_EQ(repairs[0]["headers"]["accept"], "application/json");
  // The ids go out in display order 13, 12, 11, and Yes becomes upgradedLatest true.
  EXPECT_EQ(json::parse(repairs[0]["body"].get<std::string>()),
            json::parse(R"({"cveIds":[13,12,11],"hostIp":"127.0.0.1","upgradedLatest":true})"));
}

TEST_F(CveServerTest, UpdateReportsWhatGoesWrong) {
  // Wrong password: the server's refusal is printed, the command itself succeeds.
  ProgramRun refused = Agent("update", "ops\nwrong\n4\nq\nno\n");
  // The exit status stays 0 even though the server answered 401.
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find("report  failed with status code 401\n"), std::string::npos)
      << refused.out;
  auto repairs = Requests("/api/cve/agent/repair");
  ASSERT_EQ(repairs.size(), 1u);
  // The answer "no" is sent as upgradedLatest false.
  EXPECT_EQ(json::parse(repairs[0]["body"].get<std::string>())["upgradedLatest"], false);

  // Nothing chosen: no request at all.
  ProgramRun nothing = Agent("update", "ops\ns3cret\nq\n\n");
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  // With nothing chosen the command ends normally and prints this notice instead of sending.
  EXPECT_NE(nothing.out.find("No CVEs to report\n"), std::string::npos) << nothing.out;

  // A bad selection ends the command with its error.
  ProgramRun bad = Agent("update", "ops\ns3cret\nabc\n");
  // A selection error gives exit status 1, with the error on stderr.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("错误invalid start index: "), std::string::npos) << bad.err;

  // Input that ends early ends the command too.
  ProgramRun ended = Agent("update", "ops\n");
  // Input ends after the user name, before the password is read.
  EXPECT_EQ(ended.status, 1);

  // An untrusted server: the list cannot be had, and the error says why.
  ProgramRun untrusted = Agent("update", "ops\ns3cret\nq\nno\n", "");
  // With nothing trusted the list query fails, so update exits 1 and never reaches the repair
  // call; the recorded repairs stay at the earlier one.
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("failed to send request to https://" + address_ + "/api/scanCve"),
            std::string::npos)
      << untrusted.err;
  EXPECT_EQ(Requests("/api/cve/agent/repair").size(), 1u);
}

TEST_F(CveServerTest, ListAnswersThatAreNoList) {
  // A good refresh first, so each failing answer can be shown to leave this cache unchanged.
  ASSERT_EQ(Agent("refresh").status, 0);
  const std::string saved = ReadFile(Cache());
  struct Case {
    const char* answer;
    const char* error;
  };
  for (const Case& c : {Case{"error500", "scanCve failed with status code 500"},
                        Case{"nodata", "empty data received from API"},
                        Case{"code:host unknown", "API returned non-zero code: host unknown"}}) {
    SCOPED_TRACE(c.answer);
    // Restarts the simulator on the same port with a failing answer mode.
    StartSim(c.answer, kCves);
    ProgramRun update = Agent("update", "ops\ns3cret\nq\nno\n");
    EXPECT_EQ(update.status, 1);
    EXPECT_NE(update.err.find(c.error), std::string::npos) << update.err;
    // The list is fetched before any prompt, so when it fails no user prompt is printed.
    EXPECT_EQ(update.out.find("please input user:"), std::string::npos) << update.out;
    ProgramRun refresh = Agent("refresh");
    EXPECT_EQ(refresh.status, 0);
    // refresh reports the same error but still exits 0.
    EXPECT_NE(refresh.err.find(c.error), std::string::npos) << refresh.err;
    EXPECT_EQ(ReadFile(Cache()), saved);
  }
  // An empty list is an answer: the cache keeps only the time of asking.
  StartSim("list", "[]");
  ProgramRun refresh = Agent("refresh");
  ASSERT_EQ(refresh.status, 0) << refresh.err;
  const std::string text = ReadFile(Cache());
  // An empty list leaves only the time line, one newline in all, and refresh prints it with the
  // added trailing space.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(refresh.out, text.substr(0, text.size() - 1) + " \n");
  ProgramRun update = Agent("update", "ops\ns3cret\nq\nno\n");
  ASSERT_EQ(update.status, 0) << update.err;
  // With an empty list, update shows the empty-table notice and sends nothing.
  EXPECT_NE(update.out.find("No CVE entries to display.\n"), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("No CVEs to report\n"), std::string::npos) << update.out;
}

TEST_F(CveServerTest, PasswordTypedInATerminalIsNotEchoed) {
  // Runs update inside a tmux pane, so the password is typed on a real terminal, where echo can be
  // observed.
  auto pane = TmuxPane::Start("env OSKA_AGENT_HOME=" + ShellWord(home_.root().string()) +
                              " SSL_CERT_FILE=" + ShellWord(dir_.File("server.pem")) + " " +
                              ShellWord(AgentBinary().string()) + " update");
  ASSERT_TRUE(pane);
  // Each line is typed only after its prompt appears, so nothing typed early can be echoed before
  // echo is switched off.
  ASSERT_TRUE(pane->WaitFor("please input user:")) << pane->Screen();
  ASSERT_TRUE(pane->Line("ops"));
  ASSERT_TRUE(pane->WaitFor("please input password:")) << pane->Screen();
  ASSERT_TRUE(pane->Line("s3cret"));
  ASSERT_TRUE(pane->WaitFor("please select cve:")) << pane->Screen();
  ASSERT_TRUE(pane->Line("2"));
  // The second argument waits for the prompt's second appearance, the one that follows the first
  // selection.
  ASSERT_TRUE(pane->WaitFor("please select cve:", 2)) << pane->Screen();
  ASSERT_TRUE(pane->Line("q"));
  ASSERT_TRUE(pane->WaitFor("please input YES or NO:")) << pane->Screen();
  ASSERT_TRUE(pane->Line("NO"));
  EXPECT_EQ(pane->ExitStatus(), 0) << pane->Screen() << pane->Describe();
  const std::string screen = pane->Screen();
  EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
  // The password prompt is followed directly by a newline, with nothing typed shown between them.
  EXPECT_NE(screen.find("please input password:\n"), std::string::npos) << screen;
  // The terminal echoes again after the password.
  EXPECT_NE(screen.find("please select cve:2"), std::string::npos) << screen;

  auto repairs = Requests("/api/cve/agent/repair");
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["status"], 200);
  // Position 2 is id 12 in the displayed order.
  EXPECT_EQ(json::parse(repairs[0]["body"].get<std::string>())["cveIds"], json::parse("[12]"));
}

}  // namespace
}  // namespace oska::testing
