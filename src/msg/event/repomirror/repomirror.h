// The handler of REPOMIRROR tasks: makes a local directory an exact copy of a module on the
// management side's rsync server (files not in the module are deleted) and answers rsync's
// output, exit code and run time.
//
// The rsync password is written to a file only root can read, in a directory only root can
// read, and removed whatever way the run ends; it never reaches a command line or a log line.
// The user, server and module from the task are checked against plain patterns, so that none
// can be read by rsync as an option, and every value on the command line is one quoted word
// after the end of rsync's options. rsync runs from a root-only script in the agent's private
// work directory, under the task's time limit.
//
// Thread-safety: a RepoMirror keeps no per-task state; the password file and the work directory
// are shared by every run, which the conflict rule keeps to one at a time. It does not own its
// Pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/event.h"
#include "msg/event/task_handler.h"
#include "types/message.h"

namespace oska::event::repomirror {

inline constexpr std::int64_t kCodeHost = 20003;
inline constexpr std::int64_t kCodeNotFound = 20127;  // the shell could not find a command

inline constexpr std::int64_t kDefaultBandwidth = 2048;  // KiB/s
inline constexpr std::string_view kDefaultUser = "root";
inline constexpr std::int64_t kDefaultTimeout = 60;  // seconds
inline constexpr std::chrono::seconds kPause{5};
inline constexpr std::size_t kMaxUserBytes = 256;

inline constexpr std::string_view kPasswordFile = "etc/reporsyncsec";  // below the install root
inline constexpr std::string_view kWorkDir = "tmp";
inline constexpr std::string_view kRsyncProgram = "/usr/bin/rsync";

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps);
inline constexpr HandlerRow kHandlerRow{REPOMIRROR, &New, ConflictRule::UnlessAlone()};

struct RepoMirrorMsg {
  std::string MessageID;                       // messageId
  std::int64_t Bandwidth = kDefaultBandwidth;  // bandwidth
  std::string RsyncUser{kDefaultUser};         // rsyncUser
  std::string WebVip;                          // webVip: the rsync server
  std::string RsyncModule;                     // rsyncModule
  std::string DirectoryPath;                   // directoryPath: must exist
  std::string Password;                        // password: standard Base64
  std::int64_t Timeout = kDefaultTimeout;      // timeout, seconds

  static void Decode(FieldReader& body, RepoMirrorMsg& out);
};

struct ExeUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The numeric ids of user `name`: "用户名过长" beyond 256 bytes, "用户名不存在" when unknown.
base::Result<ExeUser> checkExeUser(const std::string& name);

// Plain values: a user name, a host name or address (an IPv6 address in brackets). Neither may
// start with '-' or hold white space, quotes, shell or rsync syntax ('@', ':' outside an IPv6
// address).
bool PlainRsyncUser(std::string_view s);
bool PlainRsyncHost(std::string_view s);
// A module name, with an optional path below it: anything not empty and at most 1024 bytes. It
// stands after "::" inside the one quoted word after "--", so whatever it holds reaches rsync as
// the module's name and nothing else.
bool PlainRsyncModule(std::string_view s);

// rsync -avz --delete --bwlimit=N --password-file=FILE -- USER@HOST::MODULE DIRECTORY
std::string RsyncCommand(std::int64_t bandwidth, const std::string& user, const std::string& host,
                         const std::string& module, const std::string& directory,
                         const std::string& password_file);

class RepoMirror : public TaskHandler<RepoMirrorMsg> {
 public:
  explicit RepoMirror(const HandlerDeps& deps) : TaskHandler(kHandlerRow, deps) {}

 protected:
  // The answer's data is always an object: returncode, and stderr, stdout and runtime once
  // rsync ran.
  Answer Run(const Task& task, RepoMirrorMsg& m) override;
  // A body that does not decode is answered 20001 and nothing runs.
  std::optional<Answer> BadBody(const Task& task, const base::Error& error) override;
};

}  // namespace oska::event::repomirror
