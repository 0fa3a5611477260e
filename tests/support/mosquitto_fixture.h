// A real mosquitto broker for tests: started on a free loopback port with a configuration file
// the fixture writes into its own temporary directory, stopped by PID when the fixture ends.
// The broker can be stopped and started again on the same port mid-test; with persistence on,
// sessions survive that restart.
//
// Thread-safety: one test thread drives a broker; Log() and WaitForLog() may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace oska::testing {

struct MosquittoOptions {
  // User name -> password. When not empty, anonymous clients are refused.
  std::map<std::string, std::string> users;
  // Keep sessions and queued messages across a restart.
  bool persistence = false;
  // Lines of an ACL file ("topic read agent/#", "user name", ...); empty for no ACL.
  std::string acl;
};

class MosquittoBroker {
 public:
  // Starts the broker and waits until it accepts connections.
  static base::Result<std::unique_ptr<MosquittoBroker>> Start(MosquittoOptions options = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "tcp://127.0.0.1:PORT".
  std::string uri() const;

  // Stops the broker (SIGTERM, then SIGKILL after 5 s) and waits for it to exit.
  base::Status Stop();
  // Starts it again on the same port and waits until it accepts connections.
  base::Status Restart();
  bool running() const { return pid_ > 0; }
  // The broker's process, for a test that freezes it (SIGSTOP) to hold a publication in flight.
  pid_t pid() const { return pid_; }

  // Everything the broker has logged so far (all log types, one line per event).
  std::string Log() const;
  // Waits until the log contains `text` at least `count` times; false after `timeout`.
  bool WaitForLog(const std::string& text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Occurrences of `text` in the log.
  int CountInLog(const std::string& text) const;

 private:
  MosquittoBroker() = default;
  base::Status Launch();

  MosquittoOptions options_;
  std::string dir_;
  std::string config_path_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace oska::testing
