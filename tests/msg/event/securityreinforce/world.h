// The world of a hardening test: the hardening command's stand-in (and its systemctl) first on
// PATH with a private state file, and the simulator's HTTPS side serving templates from a files
// directory with a certificate made for the run, trusted through a private trust store.
//
//   const auto* const kTrust = testing::HardeningTrust();   // once per test binary
//   testing::HardeningWorld world;
//   std::string md5 = world.PutTemplate("t/base.conf", "基线", {"口令复杂度"});
//   auto answer = testing::RunTask(*handler, world.Body("t/base.conf", md5));
//   EXPECT_EQ(world.Calls(), ...);
//
// The server runs in the test process, or as the `oska-sim serve` program. One test thread owns
// a world; the server answers on its own threads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "https_server.h"
#include "msg/event/handler.h"
#include "net/https_client.h"
#include "net/tls_service.h"
#include "support/handler_kit.h"
#include "support/scoped.h"
#include "support/trust_store.h"

extern char** environ;

namespace oska::testing {

// A self-signed certificate for 127.0.0.1, made once per test binary.
struct ServerCert {
  TempDir dir{"oska-sr-cert"};
  std::filesystem::path cert = dir.path() / "cert.pem";
  std::filesystem::path key = dir.path() / "key.pem";
  ServerCert() {
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key.string(), cert.string());
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

// Kept alive for the whole run (servers start from any test, up to the last); its directory is
// removed at exit, and only by the process that made it: a forked child that exits must not take
// it from the tests still running.
inline ServerCert& TestCert() {
  static ServerCert* const cert = new ServerCert();
  static const pid_t owner = ::getpid();
  [[maybe_unused]] static const bool removed_at_exit = [] {
    std::atexit([] {
      if (::getpid() != owner) return;
      std::error_code ec;
      std::filesystem::remove_all(cert->dir.path(), ec);
    });
    return true;
  }();
  return *cert;
}

// Trusts the test server's certificate only, for the whole run.
inline const ::testing::Environment* HardeningTrust() {
  return ::testing::AddGlobalTestEnvironment(
      new PrivateTrustStore([] { return ReadFile(TestCert().cert); }));
}

inline std::string StandInPath() { return std::string(OSKA_FAKES_DIR) + "/security-reinforce"; }

// `oska-sim serve` as its own process, started with the world's files and the test
// certificate; stopped (SIGTERM, then reaped) when it goes.
class SimServeProcess {
 public:
  SimServeProcess(const std::string& binary, const std::filesystem::path& files,
                  const std::filesystem::path& record) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Nothing else of the test reaches the server: a descriptor it kept (a lock held by
    // whoever runs the test) would outlive the test in a server left behind.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> args = {binary,     "serve",
                                     "--listen", "127.0.0.1:0",
                                     "--cert",   TestCert().cert.string(),
                                     "--key",    TestCert().key.string(),
                                     "--files",  files.string(),
                                     "--record", record.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The first line names the port: "listening on 127.0.0.1:PORT". The read ends when the
    // program writes it or exits.
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
      port_ = std::stoi(line.substr(colon + 1));
    }
  }
  ~SimServeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SimServeProcess(const SimServeProcess&) = delete;
  SimServeProcess& operator=(const SimServeProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class HardeningWorld {
 public:
  enum class Server { kInProcess, kProgram };

  explicit HardeningWorld(Server server = Server::kInProcess, std::string sim_binary = "")
      : path_("PATH", (dir_.path() / "bin").string() + ":" + OldPath()),
        state_env_("OSKA_FAKE_SR_STATE", (dir_.path() / "state.json").string()) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "files");
    for (const char* name : {"security-reinforce", "systemctl"}) {
      fs::create_symlink(StandInPath(), dir_.path() / "bin" / name);
    }
    if (server == Server::kProgram) {
      program_ = std::make_unique<SimServeProcess>(sim_binary, dir_.path() / "files",
                                                   dir_.path() / "record.jsonl");
      port_ = program_->port();
      if (port_ == 0) ADD_FAILURE() << "oska-sim serve did not start";
      return;
    }
    sim::ServerOptions o;
    o.cert = TestCert().cert;
    o.key = TestCert().key;
    o.files = dir_.path() / "files";
    o.record = dir_.path() / "record.jsonl";
    auto s = sim::ManagementServer::Start(o);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().text();
      return;
    }
    server_ = std::move(*s);
    port_ = server_->port();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string Url(const std::string& rel) const {
    return fmt::format("https://127.0.0.1:{}/{}", port_, rel);
  }

  // Puts a template file at `rel` below the served files and answers its MD5 as the simulator
  // reports it.
  std::string PutTemplate(const std::string& rel, const std::string& name,
                          const std::vector<std::string>& items) {
    std::string text = "TEMPLATE_NAME=" + name + "\n";
    for (const auto& i : items) text += "ITEM=" + i + "\n";
    return PutFile(rel, text);
  }
  std::string PutFile(const std::string& rel, const std::string& content) {
    auto path = dir_.path() / "files" / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return Md5Of(rel);
  }
  std::string Md5Of(const std::string& rel) {
    net::HttpClient client(tls.GetTLSTransport());
    auto res = client.Get(Url("sim/md5/" + rel));
    if (!res.ok() || res->status != 200) {
      ADD_FAILURE() << "no md5 for " << rel;
      return "";
    }
    return nlohmann::json::parse(res->body)["md5"].get<std::string>();
  }

  std::string Body(const std::string& rel, const std::string& md5) const {
    return nlohmann::json{{"templatePath", Url(rel)}, {"md5", md5}}.dump();
  }

  // The stand-in's state (see tests/fakes/security-reinforce).
  nlohmann::json State() const {
    std::string text = ReadFile(dir_.path() / "state.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }
  void SetState(const nlohmann::json& state) const {
    std::ofstream(dir_.path() / "state.json") << state.dump();
  }
  // Edits the state the stand-in starts from (its defaults when there is none yet).
  template <class Edit>
  void EditState(Edit edit) {
    if (!std::filesystem::exists(dir_.path() / "state.json")) {
      // Any listing makes the stand-in write its defaults.
      std::string cmd = StandInPath() + " -a >/dev/null";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "stand-in failed";
      ClearCalls();
    }
    nlohmann::json s = State();
    edit(s);
    SetState(s);
  }
  // The stand-in's invocations, as "security-reinforce -t 3" / "systemctl is-active ..."
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    auto s = State();
    if (!s.contains("calls")) return out;
    for (const auto& call : s["calls"]) {
      std::string line;
      for (const auto& a : call) line += (line.empty() ? "" : " ") + a.get<std::string>();
      if (line.rfind("systemctl", 0) != 0) line = "security-reinforce " + line;
      out.push_back(line);
    }
    return out;
  }
  void ClearCalls() {
    auto s = State();
    s["calls"] = nlohmann::json::array();
    SetState(s);
  }
  // How many requests reached the server.
  std::size_t Requests() const {
    std::ifstream in(dir_.path() / "record.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // The kit's real-runner dependencies with the world's trust store.
  event::HandlerDeps Deps(const HandlerKit& kit) {
    event::HandlerDeps deps = kit.SystemDeps();
    deps.tls = &tls;
    return deps;
  }

 private:
  static std::string OldPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  TempDir dir_{"oska-sr"};
  ScopedEnv path_;
  ScopedEnv state_env_;
  std::unique_ptr<sim::ManagementServer> server_;
  std::unique_ptr<SimServeProcess> program_;
  int port_ = 0;

 public:
  // Declared last so that it goes first: its idle connections would otherwise keep the server
  // waiting for them to time out when it stops.
  net::TLSService tls;
};

}  // namespace oska::testing
