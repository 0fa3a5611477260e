// The management server's HTTPS side: heartbeat, CVE list and repair request, and file downloads
// (agent package, OS-upgrade installer and image, anything a task names) from one directory,
// with the MD5 of each served file at /sim/md5/<path> for the tasks that must carry it.
// Every request is appended to a record file as one JSON line, so tests can read what the agent
// sent while the server keeps running.
//
// A ManagementServer owns its listening thread; Start and Stop are called from one thread, the
// request handlers run on the HTTP library's worker threads and share only the record file,
// whose writer has its own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class SSLServer;
}

namespace oska::sim {

// What the heartbeat endpoint answers.
struct HeartbeatAnswer {
  enum class Kind { kOk, kReboot, kError500, kText } kind = Kind::kOk;
  std::string text;  // message of kText
};
// "ok", "reboot", "error500" or "text:MESSAGE".
base::Result<HeartbeatAnswer> ParseHeartbeatAnswer(std::string_view answer);

struct ServerOptions {
  std::string host = "127.0.0.1";  // loopback only
  int port = 0;                    // 0: any free port
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path files;   // download root: a request for /a/b is served from files/a/b
  std::filesystem::path record;  // JSON lines, appended
  HeartbeatAnswer heartbeat;
  std::string cve_list_json;  // JSON array of CVE objects; empty for the built-in sample
  // How the CVE list query is answered: "list" (the list), "error500", "nodata" (code "0"
  // without data) or "code:MESSAGE" (code "1" with MESSAGE).
  std::string cve_answer = "list";
  std::string repair_user;  // when both set, the repair request must carry them
  std::string repair_password;
};

class ManagementServer {
 public:
  static base::Result<std::unique_ptr<ManagementServer>> Start(ServerOptions options);
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  int port() const { return port_; }
  void Stop();

 private:
  struct Impl;
  explicit ManagementServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace oska::sim
