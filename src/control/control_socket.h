// The agent's control socket: a Unix stream socket through which the host's administrator asks
// the running agent what it is doing. One request line in, one JSON object out, then the
// connection is closed.
//
// Only the allowed user (root) is answered: the socket file is 0600 in a 0700 directory, and every
// connection's peer credentials (SO_PEERCRED) are checked before a byte is read, so that a socket
// reached through a loosened directory still refuses everyone else.
//
// Ownership: ControlServer owns the listening socket, its file and the accept thread; Stop (or the
// destructor) ends the thread, joins it and removes the socket file if it is still the one this
// server bound. Connections are served one at a time on the accept thread, each bounded by a
// request size limit and a deadline, so a stalled client holds the socket for a short time only.
//
// Thread-safety: Start, Stop and the destructor may be called from any thread (Stop not from the
// handler). The handler runs on the accept thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/posix.h"
#include "log/logger.h"

namespace oska::control {

// The socket below the install root.
inline constexpr std::string_view kSocketPath = "var/run/control/status.sock";

// The answer to a caller whose user is not the allowed one.
inline constexpr std::string_view kRefusedText = "permission denied: only root may ask the agent";
inline constexpr std::string_view kTooLongText = "request too long";
inline constexpr std::string_view kTimedOutText = "request timed out";

struct ServerOptions {
  std::filesystem::path socket_path;
  uid_t allowed_uid = 0;
  // Bytes of one request line, the newline included.
  std::size_t max_request_bytes = 256;
  // For reading the request and, separately, for writing the answer.
  std::chrono::milliseconds io_timeout{2000};
};

// Answers one request line (without its newline); the result is sent as one JSON object.
using RequestHandler = std::function<nlohmann::ordered_json(const std::string& request)>;

// An answer carrying only an error text: {"error": text}.
nlohmann::ordered_json ErrorAnswer(std::string_view text);

class ControlServer {
 public:
  // Creates the socket's directory (0700) when missing, replaces a stale socket left by a killed
  // agent, binds and listens (socket file 0600), then starts the accept thread under a child of
  // `parent`. Fails when the path is taken by something that is not a socket, or by a socket an
  // agent still answers on.
  static base::Result<std::unique_ptr<ControlServer>> Start(const base::ContextPtr& parent,
                                                            ServerOptions options,
                                                            RequestHandler handler,
                                                            log::Logger logger);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  // Ends the accept thread, joins it and removes the socket file. Idempotent.
  void Stop();

  const std::filesystem::path& socket_path() const { return options_.socket_path; }

 private:
  ControlServer(ServerOptions options, RequestHandler handler, log::Logger logger);
  void AcceptLoop();
  void Serve(base::UniqueFd conn);

  const ServerOptions options_;
  const RequestHandler handler_;
  const log::Logger logger_;
  base::UniqueFd listen_fd_;
  base::UniqueFd wake_fd_;  // an eventfd written when the context ends
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Context::CallbackId wake_id_ = 0;
  ino_t socket_ino_ = 0;
  dev_t socket_dev_ = 0;
  std::thread thread_;
};

// What a caller gets from the agent.
enum class AskFailure {
  kNone,
  kNotRunning,  // no socket file, or nobody listens on it
  kDenied,      // the socket cannot be reached by this user
  kOther,
};

struct AskOutcome {
  AskFailure failure = AskFailure::kNone;
  std::string answer;  // the answer's text when failure is kNone
  std::string error;   // what went wrong otherwise
};

// Sends `request` to the socket at `path` and reads the answer, all within `timeout`; at most
// `max_answer_bytes` of answer are taken.
AskOutcome Ask(const std::filesystem::path& path, std::string_view request,
               std::chrono::milliseconds timeout, std::size_t max_answer_bytes = 16u << 20);

}  // namespace oska::control
