/*
 * Runs a real mosquitto process for tests. Start picks a free loopback port, writes a
 * configuration (plus optional password and ACL files) into a fresh temporary directory, and calls
 * Launch. Launch spawns the broker and polls until it accepts TCP connections or exits. Stop
 * signals the process by PID and reaps it, and Restart is Stop then Launch with the same port and
 * configuration. The destructor stops the broker and removes the directory, and Log, CountInLog
 * and WaitForLog reread the log file that the configuration names.
 */
#include "support/mosquitto_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

// Binding to port 0 makes the kernel pick a port, and getsockname reads it back. The socket is
// closed before the number is returned, so nothing holds the port afterwards.
base::Result<int> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is copied before close, which may overwrite it.
    const std::string err = std::strerror(errno);
    ::close(fd);
    return base::Error("bind: " + err);
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Runs args[0] by its path, since posix_spawn does not search PATH, with the test's environment.
// Standard output is appended to out_path, and fd 1 is then duplicated onto fd 2 so stderr lands
// in the same file; file actions run in the order added.
base::Result<pid_t> Spawn(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The broker must hold nothing of the test's: a broker orphaned by a crashed test would keep
  // the test's sockets, pipes and file locks open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return base::Error(fmt::format("spawn {}: {}", args[0], std::strerror(rc)));
  return pid;
}

base::Status RunToEnd(const std::vector<std::string>& args, const std::string& out_path) {
  auto pid = Spawn(args, out_path);
  if (!pid.ok()) return pid.error();
  int status = 0;
  // Only a normal exit with status 0 counts as success; death by a signal or a nonzero status is
  // an error.
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(fmt::format("{} failed", args[0]));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(MosquittoOptions options) {
  if (::access(kMosquitto, X_OK) != 0) return base::Error("mosquitto is not installed");
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  broker->options_ = std::move(options);

  std::string tmpl = (fs::temp_directory_path() / "mosquitto-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory. From here on,
  // an early return destroys broker, and its destructor removes that directory.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Error("mkdtemp failed");
  broker->dir_ = tmpl;
  broker->config_path_ = broker->dir_ + "/mosquitto.conf";
  broker->log_path_ = broker->dir_ + "/mosquitto.log";
  auto port = FreeLoopbackPort();
  if (!port.ok()) return port.error();
  broker->port_ = *port;

  std::ostringstream conf;
  // The broker stays root (it would otherwise switch to a user that cannot read the temporary
  // directory); it listens on loopback only.
  conf << "user root\n"
       << "listener " << broker->port_ << " 127.0.0.1\n"
       << "log_dest file " << broker->log_path_ << "\n"
       << "log_type all\n"
       << "log_timestamp false\n"
       << "connection_messages true\n";
  const MosquittoOptions& o = broker->options_;
  if (o.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwd = broker->dir_ + "/passwd";
    // An empty password file must exist before mosquitto_passwd -b adds each user to it; the
    // output of those runs goes to passwd.out.
    std::ofstream(passwd).close();
    for (const auto& [user, password] : o.users) {
      if (auto st = RunToEnd({kMosquittoPasswd, "-b", passwd, user, password},
                             broker->dir_ + "/passwd.out");
          !st.ok()) {
        return st.error();
      }
    }
    conf << "allow_anonymous false\n"
         << "password_file " << passwd << "\n";
  }
  if (!o.acl.empty()) {
    const std::string acl = broker->dir_ + "/acl";
    std::ofstream(acl) << o.acl << "\n";
    conf << "acl_file " << acl << "\n";
  }
  if (o.persistence) {
    // The saved state lives in the temporary directory, and Restart reuses the same configuration
    // file, so sessions persist across a restart.
    conf << "persistence true\n"
         << "persistence_location " << broker->dir_ << "/\n"
         << "autosave_interval 0\n";
  } else {
    conf << "persistence false\n";
  }
  // The configuration is written last, once every file it names exists.
  std::ofstream(broker->config_path_) << conf.str();
  if (auto st = broker->Launch(); !st.ok()) return st.error();
  return broker;
}

base::Status MosquittoBroker::Launch() {
  // The broker's own stdout and stderr go to mosquitto.out, apart from the log file. If it exits
  // during start-up, that text becomes the error.
  auto pid = Spawn({kMosquitto, "-c", config_path_}, dir_ + "/mosquitto.out");
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms for up to 10 s. A reaped child means start-up failed, and an accepted
  // connection means ready.
  while (steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream out(dir_ + "/mosquitto.out");
      std::stringstream text;
      text << out.rdbuf();
      return base::Error("mosquitto exited at start: " + text.str());
    }
    if (Accepts(port_)) return base::Ok();
    std::this_thread::sleep_for(milliseconds(20));
  }
  (void)Stop();
  return base::Error("mosquitto did not accept connections within 10 s");
}

base::Status MosquittoBroker::Stop() {
  // pid_ is -1 after a Stop or a failed start, so repeated calls return at once.
  if (pid_ <= 0) return base::Ok();
  ::kill(pid_, SIGTERM);
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running; after 5 s the child is
  // killed and reaped with a blocking wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pid_ = -1;
  return base::Ok();
}

base::Status MosquittoBroker::Restart() {
  if (auto st = Stop(); !st.ok()) return st;
  return Launch();
}

MosquittoBroker::~MosquittoBroker() {
  (void)Stop();
  std::error_code ec;
  // dir_ is empty only when Start returned before mkdtemp succeeded.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string MosquittoBroker::uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::string MosquittoBroker::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int MosquittoBroker::CountInLog(const std::string& text) const {
  const std::string log = Log();
  int n = 0;
  // Searching again from pos + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

bool MosquittoBroker::WaitForLog(const std::string& text, int count,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = steady_clock::now() + timeout;
  while (true) {
    // The whole log is reread on each pass. The count is checked before the deadline, so a zero
    // timeout still checks once.
    if (CountInLog(text) >= count) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace oska::testing
