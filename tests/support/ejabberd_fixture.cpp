/*
 * Builds real ejabberd clusters for tests. Start makes a fresh work folder, then a CA and a server
 * certificate through openssl, then a private epmd; it writes each node's files with WriteNode and
 * starts the node with Launch, joins later nodes to node 0 and registers users there. Every child
 * comes from Spawn, which puts it in its own process group with a death signal, and is waited on
 * by Reap; EndGroup and RunBounded are built on those two. Ctl drives ejabberdctl through
 * RunBounded. The destructor, which also runs when Start fails part way, stops the nodes, then
 * epmd, and deletes the folder.
 */
#include "support/ejabberd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace oska::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// EjabberdInstalled requires the first three to be executable; kErlLibs becomes each node's
// ERL_LIBS.
constexpr const char* kErl = "/usr/bin/erl";
constexpr const char* kEpmd = "/usr/bin/epmd";
constexpr const char* kEjabberdctl = "/usr/sbin/ejabberdctl";
constexpr const char* kErlLibs = "/usr/lib/x86_64-linux-gnu";
// kStartTimeout bounds both waiting phases of Launch together; kStopGrace is the SIGTERM grace
// StopNode gives before SIGKILL.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(10);

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket is
// then closed so the caller can bind that number itself.
base::Result<int> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// A completed connect to loopback counts as listening; any failure, including socket creation,
// reads as not yet.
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

// A file that cannot be opened gives an empty string, so callers may read logs that do not exist
// yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `args` with `env` added to the test's environment, output to `out_path`, in a process
// group of its own, and set to be killed when the calling thread ends: a test that dies leaves
// no Erlang node behind.
base::Result<pid_t> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& out_path) {
  // The argument and environment arrays are built before fork, so the child only makes system
  // calls; env entries are appended after the inherited ones.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_APPEND keeps earlier output, so a restarted node adds to its node.out. O_CLOEXEC keeps the
  // descriptor out of the child except through the dup2 copies, which do not carry the flag.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return base::Error(fmt::format("open {}: {}", out_path, std::strerror(errno)));
  // Taken before fork so the child can tell whether it was already orphaned.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return base::Error(fmt::format("fork: {}", std::strerror(errno)));
  }
  // The group is set in both child and parent, so it exists before the caller can signal -pid,
  // whichever process runs first; a failed exec ends with 127.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; the changed parent
    // PID shows this, and the child quits.
    if (::getppid() != parent) ::_exit(127);
    // Standard input is /dev/null, output and error share the file, and close_range drops every
    // other inherited descriptor above 2.
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::setpgid(pid, pid);
  return pid;
}

// Waits for `pid` until `deadline`; true when it ended (and was reaped).
bool Reap(pid_t pid, steady_clock::time_point deadline, int* status = nullptr) {
  int st = 0;
  for (;;) {
    // Polls with WNOHANG every 20 ms rather than blocking, so the deadline holds.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD, meaning pid is not a child (any more), also counts as ended, and *status then gets
    // 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    // A deadline already passed still gets one check, which Launch uses as a non-blocking test for
    // an early exit.
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Ends a process group led by `pid`: SIGTERM to the leader (an Erlang node stops cleanly on
// it), then SIGKILL to the whole group after `grace`.
void EndGroup(pid_t pid, std::chrono::seconds grace, bool kill_now) {
  // kill with 0 or -1 would reach this process's own group or every process, so such PIDs are
  // ignored.
  if (pid <= 0) return;
  if (!kill_now) {
    ::kill(pid, SIGTERM);
    // If the leader ends within grace, the group is still SIGKILLed for helpers that outlived it.
    if (Reap(pid, steady_clock::now() + grace)) {
      ::kill(-pid, SIGKILL);  // helpers of the node that outlived it
      return;
    }
  }
  ::kill(-pid, SIGKILL);
  // Reached on kill_now or when SIGTERM was not enough; the last reap waits up to 10 s and its
  // result is dropped.
  Reap(pid, steady_clock::now() + std::chrono::seconds(10));
}

// Runs a command to its end within `timeout`; its output comes back, or an error naming it.
base::Result<std::string> RunBounded(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const std::string& dir,
                                     std::chrono::seconds timeout) {
  // Removed first because Spawn opens with O_APPEND; otherwise the text would include earlier
  // commands' output.
  const std::string out = dir + "/command.out";
  ::unlink(out.c_str());
  auto pid = Spawn(args, env, out);
  if (!pid.ok()) return pid.error();
  int status = 0;
  // On time-out the group is killed at once, and the error names the program and its first
  // argument, e.g. "/usr/bin/openssl req did not end within 60 s".
  if (!Reap(*pid, steady_clock::now() + timeout, &status)) {
    EndGroup(*pid, std::chrono::seconds(0), true);
    return base::Error(fmt::format("{} {} did not end within {} s", args[0],
                                   args.size() > 1 ? args[1] : "", timeout.count()));
  }
  std::string text = ReadAll(out);
  // A death by signal or any non-zero exit fails, and the error carries the full command line and
  // everything it printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    return base::Error(fmt::format("{} failed: {}", cmd, text));
  }
  return text;
}

// Each random_device draw gives 8 hex digits: n = 32 takes four draws, and n = 6 takes one draw
// cut to 6.
std::string RandomHex(std::size_t n) {
  std::random_device rd;
  std::string out;
  while (out.size() < n) out += fmt::format("{:08x}", rd());
  return out.substr(0, n);
}

}  // namespace

// Set at build time when the macro is defined; Start uses it only when the options give no
// work_root.
std::string EjabberdWorkRoot() {
#ifdef OSKA_EJABBERD_WORK_ROOT
  return OSKA_EJABBERD_WORK_ROOT;
#else
  return fs::temp_directory_path().string();
#endif
}

bool EjabberdInstalled() {
  return ::access(kEjabberdctl, X_OK) == 0 && ::access(kErl, X_OK) == 0 &&
         ::access(kEpmd, X_OK) == 0;
}

std::string EjabberdCluster::uri(int node) const {
  return fmt::format("tcp://127.0.0.1:{}", port(node));
}

// Uses the host name because the server certificate is issued for localhost.
std::string EjabberdCluster::tls_uri(int node) const {
  return fmt::format("ssl://localhost:{}", tls_port(node));
}

// nodes_.at throws std::out_of_range for an index outside the cluster, as the other per-node
// accessors do.
std::string EjabberdCluster::Log(int node) const {
  return ReadAll(nodes_.at(node).log_dir + "/ejabberd.log");
}

base::Result<std::unique_ptr<EjabberdCluster>> EjabberdCluster::Start(EjabberdOptions options) {
  if (!EjabberdInstalled()) return base::Error("ejabberd is not installed");
  if (options.nodes < 1) return base::Error("a cluster needs a node");
  // From here c owns everything made, so any early error return destroys it and its destructor
  // stops what already started and removes the folder.
  std::unique_ptr<EjabberdCluster> c(new EjabberdCluster());
  c->options_ = std::move(options);
  const std::string root =
      c->options_.work_root.empty() ? EjabberdWorkRoot() : c->options_.work_root;
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string tmpl = root + "/ejabberd-XXXXXX";
  // mkdtemp replaces the X's with a unique suffix and creates the folder with mode 0700, which the
  // chmod widens to 0755.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Error(fmt::format("mkdtemp in {}: {}", root, std::strerror(errno)));
  }
  c->dir_ = tmpl;
  // The control commands run as the package's user: it reads the configuration and enters the
  // spool folder.
  ::chmod(c->dir_.c_str(), 0755);
  // Must exist before WriteNode, which puts it in every node's vm.args.
  c->cookie_ = RandomHex(32);

  // A CA of the fixture's and one server certificate for "localhost" and 127.0.0.1.
  const std::string d = c->dir_;
  c->ca_file_ = d + "/ca.pem";
  c->pem_file_ = d + "/server-bundle.pem";
  // Three steps in order: a self-signed CA valid two days, a server key with request, then that
  // request signed by the CA with san.ext, which is written first because the third step reads it.
  const std::vector<std::vector<std::string>> openssl = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       d + "/ca.key", "-out", c->ca_file_, "-days", "2", "-subj", "/CN=oska test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key",
       "-out", d + "/server.csr", "-subj", "/CN=localhost"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", c->ca_file_, "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile",
       d + "/san.ext"},
  };
  std::ofstream(d + "/san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  for (const auto& cmd : openssl) {
    auto r = RunBounded(cmd, {}, d, std::chrono::seconds(60));
    if (!r.ok()) return r.error();
  }
  // The bundle holds the certificate followed by its unencrypted key.
  std::ofstream(c->pem_file_) << ReadAll(d + "/server.crt") << ReadAll(d + "/server.key");
  ::chmod(c->pem_file_.c_str(), 0644);

  // The fixture's own epmd, on loopback, on a port no other test uses.
  auto epmd_port = FreeLoopbackPort();
  if (!epmd_port.ok()) return epmd_port.error();
  c->epmd_port_ = *epmd_port;
  // epmd must be up before any node, since epmd_port_ goes into each node's ejabberdctl.cfg and
  // environment.
  auto epmd = Spawn({kEpmd, "-port", std::to_string(c->epmd_port_), "-address", "127.0.0.1"},
                    {"ERL_EPMD_ADDRESS=127.0.0.1"}, d + "/epmd.out");
  if (!epmd.ok()) return epmd.error();
  c->epmd_pid_ = *epmd;
  // Up to 10 s, probing every 20 ms; the error quotes epmd's own output.
  const auto until = steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(c->epmd_port_)) {
    if (steady_clock::now() > until)
      return base::Error("epmd did not start: " + ReadAll(d + "/epmd.out"));
    std::this_thread::sleep_for(milliseconds(20));
  }

  // nodes_ is sized only here, so the Node references given to WriteNode and Launch stay valid and
  // Launch can derive an index from an address.
  c->nodes_.resize(static_cast<std::size_t>(c->options_.nodes));
  // Nodes start one at a time, each fully up before the next is written.
  for (int i = 0; i < c->options_.nodes; ++i) {
    if (auto st = c->WriteNode(c->nodes_[static_cast<std::size_t>(i)], i); !st.ok())
      return st.error();
    if (auto st = c->Launch(c->nodes_[static_cast<std::size_t>(i)]); !st.ok()) return st.error();
  }
  // Each later node joins node 0 by its full node name, through ejabberdctl on the joining node.
  for (int i = 1; i < c->options_.nodes; ++i) {
    auto joined = c->Ctl(i, {"join_cluster", c->nodes_[0].name});
    if (!joined.ok()) return joined.error();
  }
  // Users are registered through node 0 only, under the host localhost.
  for (const auto& [user, password] : c->options_.users) {
    auto r = c->Ctl(0, {"register", user, "localhost", password});
    if (!r.ok()) return r.error();
  }
  return c;
}

base::Status EjabberdCluster::WriteNode(Node& n, int index) {
  n.name = fmt::format("oska-{}-{}-{}@127.0.0.1", static_cast<char>('a' + index), ::getpid(),
                       RandomHex(6));
  n.dir = fmt::format("{}/node-{}", dir_, index);
  n.conf_dir = n.dir + "/conf";
  n.spool_dir = n.dir + "/spool";
  n.log_dir = n.dir + "/logs";
  // A creation error stops here; a failed chmod is ignored.
  for (const auto& p : {n.dir, n.conf_dir, n.spool_dir, n.log_dir}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return base::Error(fmt::format("mkdir {}: {}", p, ec.message()));
    ::chmod(p.c_str(), 0755);
  }
  auto port = FreeLoopbackPort();
  auto tls_port = FreeLoopbackPort();
  if (!port.ok()) return port.error();
  if (!tls_port.ok()) return tls_port.error();
  n.port = *port;
  n.tls_port = *tls_port;
  // Only loopback listeners and only MQTT: no XMPP, HTTP or other service of the package.
  std::ofstream(n.conf_dir + "/ejabberd.yml") << fmt::format(
      R"(hosts:
  - localhost
loglevel: info
certfiles:
  - {pem}
auth_method: internal
default_db: mnesia
listen:
  -
    port: {port}
    ip: "127.0.0.1"
    module: mod_mqtt
    backlog: 1000
  -
    port: {tls_port}
    ip: "127.0.0.1"
    module: mod_mqtt
    tls: true
    backlog: 1000
modules:
  mod_mqtt: {{}}
)",
      fmt::arg("pem", pem_file_), fmt::arg("port", n.port), fmt::arg("tls_port", n.tls_port));
  // The cookie reaches the node and the control commands through an arguments file, not the
  // command line that every process listing shows.
  std::ofstream(n.conf_dir + "/vm.args") << "-setcookie " << cookie_ << "\n";
  std::ofstream(n.conf_dir + "/inetrc") << "{lookup,[\"file\",\"native\"]}.\n";
  // ejabberdctl reads the node name, distribution interface and the fixture's epmd port from here,
  // so control commands reach this node.
  std::ofstream(n.conf_dir + "/ejabberdctl.cfg") << fmt::format(
      "ERLANG_NODE={}\nINET_DIST_INTERFACE=127.0.0.1\nERL_EPMD_ADDRESS=127.0.0.1\n"
      "export ERL_EPMD_PORT={}\nEJABBERD_BYPASS_WARNINGS=true\n",
      n.name, epmd_port_);
  for (const char* f : {"ejabberd.yml", "vm.args", "inetrc", "ejabberdctl.cfg"}) {
    ::chmod((n.conf_dir + "/" + f).c_str(), 0644);
  }
  return base::Ok();
}

base::Status EjabberdCluster::Launch(Node& n) {
  // The command line of `ejabberdctl foreground`, run here so that the node is the test's own
  // child (no su in between) and can be ended by its PID.
  std::vector<std::string> args = {kErl,          "-name",
                                   n.name,        "-noinput",
                                   "+K",          "true",
                                   "+P",          "250000",
                                   "-args_file",  n.conf_dir + "/vm.args",
                                   "-kernel",     "inet_dist_use_interface",
                                   "{127,0,0,1}", "-mnesia",
                                   "dir",         "\"" + n.spool_dir + "\"",
                                   "-s",          "ejabberd"};
  // Points the node at its own files and the fixture's epmd; the spool path above is quoted so
  // Erlang reads it as a string.
  std::vector<std::string> env = {
      "EJABBERD_CONFIG_PATH=" + n.conf_dir + "/ejabberd.yml",
      "EJABBERD_LOG_PATH=" + n.log_dir + "/ejabberd.log",
      "ERL_CRASH_DUMP=" + n.log_dir + "/erl_crash.dump",
      "ERL_INETRC=" + n.conf_dir + "/inetrc",
      "ERL_LIBS=" + std::string(kErlLibs),
      "ERL_EPMD_ADDRESS=127.0.0.1",
      "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
      "ERL_MAX_PORTS=32000",
      "ERL_MAX_ETS_TABLES=1400",
  };
  // node.out collects the node's output and is quoted by the start errors.
  auto pid = Spawn(args, env, n.log_dir + "/node.out");
  if (!pid.ok()) return pid.error();
  n.pid = *pid;
  const auto deadline = steady_clock::now() + kStartTimeout;
  // First phase: every 50 ms until both MQTT ports accept, each round first checking without
  // waiting whether the node already exited.
  while (!(Accepts(n.port) && Accepts(n.tls_port))) {
    int status = 0;
    if (Reap(n.pid, steady_clock::now(), &status)) {
      n.pid = -1;
      return base::Error(fmt::format("ejabberd node {} exited at start: {}", n.name,
                                     ReadAll(n.log_dir + "/node.out")));
    }
    if (steady_clock::now() > deadline) {
      EndGroup(n.pid, std::chrono::seconds(0), true);
      n.pid = -1;
      return base::Error(fmt::format("ejabberd node {} did not listen within {} s: {}", n.name,
                                     kStartTimeout.count(), ReadAll(n.log_dir + "/node.out")));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The listeners open before every table is loaded: a command in that moment fails on a
  // missing table (seen under load as "no_exists,passwd"), so the node counts as up only once it
  // reports itself started.
  const int index = static_cast<int>(&n - nodes_.data());
  // Second phase: "status" retried every 200 ms, each try bounded at 10 s, against the same
  // deadline; on failure the group is killed and pid reset so running() reads false.
  while (!Ctl(index, {"status"}, std::chrono::seconds(10)).ok()) {
    if (steady_clock::now() > deadline) {
      EndGroup(n.pid, std::chrono::seconds(0), true);
      n.pid = -1;
      return base::Error(
          fmt::format("ejabberd node {} listens but did not report started "
                      "within {} s: {}",
                      n.name, kStartTimeout.count(), ReadAll(n.log_dir + "/node.out")));
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  return base::Ok();
}

base::Result<std::string> EjabberdCluster::Ctl(int node, const std::vector<std::string>& args,
                                               std::chrono::seconds timeout) const {
  // Each command is pointed at the node's own folders and runs in the node folder, so its output
  // lands in that node's command.out.
  const Node& n = nodes_.at(static_cast<std::size_t>(node));
  std::vector<std::string> cmd = {kEjabberdctl, "--config-dir", n.conf_dir, "--spool",
                                  n.spool_dir,  "--logs",       n.log_dir};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return RunBounded(cmd, {}, n.dir, timeout);
}

base::Status EjabberdCluster::StopNode(int node, bool kill) {
  Node& n = nodes_.at(static_cast<std::size_t>(node));
  // A node not running stops trivially; otherwise pid is reset once EndGroup returns, whether or
  // not the final reap finished.
  if (n.pid <= 0) return base::Ok();
  EndGroup(n.pid, kStopGrace, kill);
  n.pid = -1;
  return base::Ok();
}

base::Status EjabberdCluster::StartNode(int node) {
  Node& n = nodes_.at(static_cast<std::size_t>(node));
  // Relaunches with the Node's name, ports, folders and files left from WriteNode.
  if (n.pid > 0) return base::Error("node " + n.name + " is running");
  return Launch(n);
}

base::Status EjabberdCluster::StopEpmd() {
  // SIGTERM with 5 s grace; a PID already -1 makes this a no-op.
  EndGroup(epmd_pid_, std::chrono::seconds(5), false);
  epmd_pid_ = -1;
  return base::Ok();
}

EjabberdCluster::~EjabberdCluster() {
  // Later nodes first, so that the first sees its peers leave rather than vanish.
  for (int i = static_cast<int>(nodes_.size()) - 1; i >= 0; --i) (void)StopNode(i);
  (void)StopEpmd();
  // The error_code overload of remove_all reports errors there instead of throwing; they are
  // dropped.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace oska::testing
