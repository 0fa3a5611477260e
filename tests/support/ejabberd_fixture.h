// Real ejabberd nodes for broker tests: one node, or several joined into a cluster, all on
// loopback. Each fixture has its own epmd on a port it picks, its own Erlang cookie, and for each
// node its own configuration, spool (Mnesia) and log folders under `work_root`; every node
// serves MQTT over TCP and over TLS (a certificate for "localhost" signed by a CA of the
// fixture's), and the users are registered with `ejabberdctl register`.
//
// The nodes and the epmd are children of the test, each in a process group of its own and set to
// die with the test's thread that started them, so that no Erlang node outlives a failed or
// killed test. The packaged ejabberd service is never used.
//
// Thread-safety: one test thread drives a cluster.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace oska::testing {

struct EjabberdOptions {
  int nodes = 1;
  // User name -> password, registered once for the whole cluster. ejabberd has no anonymous
  // MQTT access: a client without a known user is refused.
  std::map<std::string, std::string> users;
  // Where the fixture's folders go; a fresh folder is made inside it.
  std::string work_root;
};

class EjabberdCluster {
 public:
  // Starts every node, joins the second and later ones to the first, registers the users, and
  // waits until every node accepts MQTT connections.
  static base::Result<std::unique_ptr<EjabberdCluster>> Start(EjabberdOptions options);
  ~EjabberdCluster();
  EjabberdCluster(const EjabberdCluster&) = delete;
  EjabberdCluster& operator=(const EjabberdCluster&) = delete;

  int nodes() const { return static_cast<int>(nodes_.size()); }
  int port(int node) const { return nodes_.at(node).port; }
  int tls_port(int node) const { return nodes_.at(node).tls_port; }
  // "tcp://127.0.0.1:PORT" and "ssl://localhost:PORT" of a node.
  std::string uri(int node) const;
  std::string tls_uri(int node) const;
  // The CA that signed every node's certificate (PEM).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& node_name(int node) const { return nodes_.at(node).name; }

  // Stops a node (SIGTERM, SIGKILL after 10 s); with `kill`, SIGKILL at once.
  base::Status StopNode(int node, bool kill = false);
  // Starts a stopped node again with the same name, ports and spool; a cluster member rejoins
  // its cluster from what its spool holds.
  base::Status StartNode(int node);
  bool running(int node) const { return nodes_.at(node).pid > 0; }

  // Runs `ejabberdctl ARGS` against a node, bounded; returns its output.
  base::Result<std::string> Ctl(int node, const std::vector<std::string>& args,
                                std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  // A node's ejabberd log.
  std::string Log(int node) const;

 private:
  struct Node {
    std::string name;  // "oska-N-PID-RAND@127.0.0.1"
    std::string dir, conf_dir, spool_dir, log_dir;
    int port = 0, tls_port = 0;
    pid_t pid = -1;
  };

  EjabberdCluster() = default;
  base::Status WriteNode(Node& n, int index);
  base::Status Launch(Node& n);
  base::Status StopEpmd();

  EjabberdOptions options_;
  std::string dir_;
  std::string cookie_;
  std::string ca_file_, pem_file_;
  int epmd_port_ = 0;
  pid_t epmd_pid_ = -1;
  std::vector<Node> nodes_;
};

// The work root the build configured for broker fixtures, or the system's temporary folder.
std::string EjabberdWorkRoot();

// True when ejabberd is installed.
bool EjabberdInstalled();

}  // namespace oska::testing
