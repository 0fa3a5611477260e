/*
 * Serves the agent's control socket, and also asks that socket from the client side. Start
 * prepares the 0700 directory, clears a stale socket, binds and listens, then starts AcceptLoop on
 * its own thread. An eventfd, written by the context's done callback, wakes every poll so that
 * Stop can end the loop. AcceptLoop hands each connection in turn to Serve, which checks the
 * peer's uid, reads one line under a deadline, calls the handler and passes the encoded JSON to
 * AnswerAndClose. Ask is the other end: it connects, sends one line, half-closes and reads until
 * end of file.
 */
#include "control/control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <utility>

namespace oska::control {

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Builds errors of the form "bind <path>: <errno text>"; callers pass the errno saved right after
// the failing call.
base::Error SysError(std::string_view what, const fs::path& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), base::ErrnoText(err)));
}

// The path must fit sun_path with one byte to spare, so the zero-filled struct keeps a terminating
// NUL. An empty path is refused too.
base::Result<sockaddr_un> AddressOf(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) {
    return base::Error(fmt::format("control socket path too long: {}", text));
  }
  text.copy(addr.sun_path, text.size());
  return addr;
}

// The directory of the socket: created 0700 when missing; an existing one must be a real
// directory of this user and is brought back to 0700.
base::Status PrepareDirectory(const fs::path& dir) {
  std::error_code ec;
  // Parent directories are created with default permissions; only the socket's own directory is
  // forced to 0700 below.
  fs::create_directories(dir.parent_path(), ec);
  if (ec)
    return base::Error(fmt::format("create {}: {}", dir.parent_path().string(), ec.message()));
  // EEXIST is accepted here; the checks that follow decide whether the existing entry is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("create", dir, errno);
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a symbolic link or a non-directory. The
  // ownership and mode checks then run on this descriptor, not on the path name.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("open directory", dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) {
    return base::Error(
        fmt::format("{} belongs to uid {}, not to the agent", dir.string(), st.st_uid));
  }
  // Only the mode bits are compared, so a directory already at 0700 is not touched.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return SysError("chmod", dir, errno);
  }
  return base::Ok();
}

// Removes a socket left by an agent that was killed; refuses to touch anything else.
base::Status ClearStaleSocket(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  // lstat is used so that a symbolic link at the path is seen as itself, and is then refused below
  // as not being a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return SysError("stat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Error(fmt::format("{} exists and is not a socket", path.string()));
  }
  base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return SysError("socket for", path, errno);
  // A successful connect, or EAGAIN from a full backlog, means a listener is there.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN) {
    return base::Error(fmt::format("another agent answers on {}", path.string()));
  }
  // ECONNREFUSED means nobody listens, so the file is stale; ENOENT means it vanished between the
  // lstat and the connect. Any other error leaves the file in place.
  if (errno != ECONNREFUSED && errno != ENOENT) return SysError("probe", path, errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return base::Ok();
}

// Waits until `fd` is ready for `events`, the deadline passes or `wake` fires. True when ready.
bool WaitReady(int fd, short events, int wake, steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    // The remaining time is recomputed on each pass, so an interrupted poll does not extend the
    // deadline.
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // One millisecond is added because the cast truncates, so poll does not time out just before
    // the deadline. A negative wake leaves only the socket in the set.
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A wake wins over readiness: shutdown ends the wait even when the socket is ready.
    if (wake >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    // Any revents, including POLLHUP or POLLERR, counts as ready, so the next send or recv reports
    // the condition itself.
    return fds[0].revents != 0;
  }
}

// Writes all of `data` before `deadline`; false when the peer went or the time ran out.
bool SendAll(int fd, std::string_view data, int wake, steady_clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which ends in the false return below.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitReady(fd, POLLOUT, wake, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

// Sends the answer, then reads and drops what the caller still sends until it closes or the
// deadline passes: a socket closed with unread data resets the connection, and the caller would
// lose the answer to the reset.
void AnswerAndClose(int fd, std::string_view answer, int wake, std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  if (!SendAll(fd, answer, wake, deadline)) return;
  ::shutdown(fd, SHUT_WR);
  char buf[512];
  std::size_t dropped = 0;
  // At most 64 KiB is drained, so a caller that keeps sending cannot hold the accept thread past
  // this bound even before the deadline.
  while (dropped < (64u << 10)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    // Any error other than would-block, or a timeout or wake, ends the drain; the descriptor is
    // closed by its owner.
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitReady(fd, POLLIN, wake, deadline)) return;
  }
}

std::string Encode(const nlohmann::ordered_json& answer) {
  // Invalid UTF-8 in the answer is replaced instead of throwing, and the trailing newline ends the
  // single answer line.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

nlohmann::ordered_json ErrorAnswer(std::string_view text) {
  nlohmann::ordered_json answer;
  answer["error"] = std::string(text);
  return answer;
}

ControlServer::ControlServer(ServerOptions options, RequestHandler handler, log::Logger logger)
    : options_(std::move(options)), handler_(std::move(handler)), logger_(std::move(logger)) {}

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(const base::ContextPtr& parent,
                                                                  ServerOptions options,
                                                                  RequestHandler handler,
                                                                  log::Logger logger) {
  // The constructor is private, so new is used here instead of make_unique.
  std::unique_ptr<ControlServer> server(
      new ControlServer(std::move(options), std::move(handler), std::move(logger)));
  const fs::path& path = server->options_.socket_path;
  auto addr = AddressOf(path);
  if (!addr.ok()) return addr.error();
  // The directory must exist as a 0700 directory of this user before the stale-socket check and
  // the bind, so no other user can place or reach a file there in between.
  if (auto st = PrepareDirectory(path.parent_path()); !st.ok()) return st.error();
  if (auto st = ClearStaleSocket(path, *addr); !st.ok()) return st.error();

  server->listen_fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server->listen_fd_.valid()) return SysError("socket for", path, errno);
  if (::bind(server->listen_fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) !=
      0) {
    return SysError("bind", path, errno);
  }
  // Bound inside a 0700 directory, so nobody else can reach the file before its mode is set.
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0) return SysError("chmod", path, errno);
  if (::lstat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // The inode and device identify the file this server bound, so Stop removes it and not a newer
  // socket at the same path. A nonzero inode also tells Stop there is a file to remove.
  server->socket_ino_ = st.st_ino;
  server->socket_dev_ = st.st_dev;
  // A listen failure unlinks the freshly bound file before returning. Up to 8 callers may wait in
  // the backlog while one is served.
  if (::listen(server->listen_fd_.get(), 8) != 0) {
    ::unlink(path.c_str());
    return SysError("listen on", path, errno);
  }
  // The eventfd is non-blocking, so the done callback's write never stalls, even when the counter
  // is never read.
  server->wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake_fd_.valid()) {
    ::unlink(path.c_str());
    return SysError("eventfd for", path, errno);
  }
  // The child context lets Stop cancel this server alone, while a cancelled parent still ends it.
  std::tie(server->ctx_, server->cancel_) = base::Context::WithCancel(parent);
  // The callback captures the raw descriptor. Stop removes the callback before the destructor
  // closes wake_fd_.
  server->wake_id_ = server->ctx_->OnDone([fd = server->wake_fd_.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  // The thread holds a raw pointer; Stop, which the destructor runs, joins the thread before the
  // server goes away.
  server->thread_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Stop() {
  // Cancelling fires the done callback, whose eventfd write wakes AcceptLoop or a pending
  // WaitReady, so the join below returns.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  // Zeroing wake_id_ and socket_ino_ makes a second call skip these steps.
  if (ctx_ && wake_id_ != 0) {
    ctx_->RemoveOnDone(wake_id_);
    wake_id_ = 0;
  }
  listen_fd_.Reset();
  if (socket_ino_ != 0) {
    // Only the file this server bound: a later agent's socket at the same path stays.
    struct stat st {};
    const fs::path& path = options_.socket_path;
    // Compared by inode and device, not by path: if another agent has replaced the file, it is
    // left alone.
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == socket_ino_ && st.st_dev == socket_dev_) {
      ::unlink(path.c_str());
    }
    socket_ino_ = 0;
  }
}

// Runs until the context ends or poll fails, serving each accepted caller to completion before
// polling again.
void ControlServer::AcceptLoop() {
  // Once the loop ends, callers are refused at once instead of waiting for an answer.
  struct CloseAtEnd {
    base::UniqueFd& fd;
    ~CloseAtEnd() { fd.Reset(); }
  } close_at_end{listen_fd_};
  while (!ctx_->Done()) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    // No timeout is needed because the eventfd is the only way out of a wait.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_.Errorf("control socket: poll: {}", base::ErrnoText(errno));
      return;
    }
    // This is checked before accept, so pending callers are not served once shutdown has begun.
    if ((fds[1].revents & POLLIN) != 0) return;
    base::UniqueFd conn(
        ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      const int err = errno;
      // These errors are transient: the caller left before accept, or a signal interrupted the
      // call.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: pause instead of spinning on a socket that stays readable.
      logger_.Errorf("control socket: accept: {}", base::ErrnoText(err));
      ctx_->WaitFor(std::chrono::milliseconds(200));
      continue;
    }
    // Serving inline means one caller at a time; io_timeout bounds how long the others wait.
    Serve(std::move(conn));
  }
}

void ControlServer::Serve(base::UniqueFd conn) {
  const int fd = conn.get();
  const int wake = wake_fd_.get();
  ucred peer{};
  socklen_t len = sizeof peer;
  // Credentials are checked before anything is read, so a refused caller's data is never parsed. A
  // returned length other than the struct size also counts as failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
    logger_.Errorf("control socket: peer credentials: {}", base::ErrnoText(errno));
    return;
  }
  if (peer.uid != options_.allowed_uid) {
    logger_.Warnf("control socket: refused a caller with uid {} (pid {})", peer.uid, peer.pid);
    // A refused caller still gets an error answer, so the client can tell denial apart from
    // silence.
    AnswerAndClose(fd, Encode(ErrorAnswer(kRefusedText)), wake, options_.io_timeout);
    return;
  }

  const auto read_deadline = steady_clock::now() + options_.io_timeout;
  std::string request;
  bool complete = false;
  std::string_view failure;
  char buf[512];
  while (!complete) {
    // room stays positive because reaching the limit breaks out below, so recv never gets a zero
    // length. With the default of 256, a line of 255 characters plus its newline fits.
    const std::size_t room = options_.max_request_bytes - request.size();
    const ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), 0);
    if (n > 0) {
      request.append(buf, static_cast<std::size_t>(n));
      // Bytes after the first newline are discarded, so only one request is taken per connection.
      if (auto nl = request.find('\n'); nl != std::string::npos) {
        request.resize(nl);
        complete = true;
      } else if (request.size() >= options_.max_request_bytes) {
        failure = kTooLongText;
        break;
      }
      continue;
    }
    if (n == 0) {
      // The caller closed its side: what came is the whole request.
      complete = true;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // Any other error ends the loop with no failure text, which the code below treats as a broken
    // connection with nobody to answer.
    if (err != EAGAIN && err != EWOULDBLOCK) break;
    if (WaitReady(fd, POLLIN, wake, read_deadline)) continue;
    // A wake during shutdown is not a timeout, so the caller gets no answer rather than a
    // misleading one.
    if (ctx_->Done()) return;  // shutting down: no answer
    failure = kTimedOutText;
    break;
  }
  nlohmann::ordered_json answer;
  if (!complete) {
    if (failure.empty()) return;  // the connection broke; nobody to answer
    answer = ErrorAnswer(failure);
  } else {
    // A trailing carriage return is dropped, so CRLF-terminated requests reach the handler the
    // same as LF ones.
    if (!request.empty() && request.back() == '\r') request.pop_back();
    // Handler exceptions are logged and turned into a generic error answer, which keeps the accept
    // thread running.
    try {
      answer = handler_(request);
    } catch (const std::exception& e) {
      logger_.Errorf("control socket: answering a request failed: {}", e.what());
      answer = ErrorAnswer("internal error");
    }
  }
  AnswerAndClose(fd, Encode(answer), wake, options_.io_timeout);
}

// Returns on the first failure with its kind and text. On success, answer holds everything the
// agent sent, unparsed.
AskOutcome Ask(const fs::path& path, std::string_view request, std::chrono::milliseconds timeout,
               std::size_t max_answer_bytes) {
  AskOutcome out;
  auto fail = [&out](AskFailure kind, std::string text) {
    out.failure = kind;
    out.error = std::move(text);
    return out;
  };
  auto addr = AddressOf(path);
  if (!addr.ok()) return fail(AskFailure::kOther, addr.error().text());
  const auto deadline = steady_clock::now() + timeout;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(AskFailure::kOther, SysError("socket for", path, errno).text());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    const std::string text = SysError("connect to", path, err).text();
    // A missing file or directory, or no listener, means the agent is not running; permission
    // errors mean this user may not reach the socket.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
      return fail(AskFailure::kNotRunning, text);
    }
    if (err == EACCES || err == EPERM) return fail(AskFailure::kDenied, text);
    return fail(AskFailure::kOther, text);
  }
  std::string line(request);
  line += '\n';
  // A refusing agent answers and closes without reading: the request may not go out, but its
  // answer is there to read.
  const bool sent = SendAll(fd.get(), line, -1, deadline);
  ::shutdown(fd.get(), SHUT_WR);
  // The half-close above lets the agent see end of file after the line. Reading then goes on until
  // the agent closes its side.
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      out.answer.append(buf, static_cast<std::size_t>(n));
      // The size is checked after each append, so up to one buffer past the limit is read before
      // giving up.
      if (out.answer.size() > max_answer_bytes) {
        return fail(AskFailure::kOther, "the agent's answer is too large");
      }
      continue;
    }
    if (n == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // After a refused send the connection may end in an error once the answer is read.
      if (!sent && !out.answer.empty()) break;
      return fail(AskFailure::kOther, SysError("read from", path, err).text());
    }
    // A wake descriptor of -1 leaves the deadline as the only limit.
    if (!WaitReady(fd.get(), POLLIN, -1, deadline)) {
      return fail(AskFailure::kOther, "the agent did not answer in time");
    }
  }
  // A failed send with no answer at all is a failure, while a failed send that still brought an
  // answer returns it as success.
  if (!sent && out.answer.empty()) {
    return fail(AskFailure::kOther, fmt::format("sending the request to {} failed", path.string()));
  }
  return out;
}

}  // namespace oska::control
