// The handler's file interface as tests see it: every call is done on the real file system (under
// the test's private roots) and recorded, and a test can make chosen calls fail.
//
//   testing::RecordingFiles files;
//   files.Fail("CopyFile", "sshd_config");     // every later backup copy of that file fails
//   event::HandlerDeps deps = kit.Deps();
//   deps.files = &files;
//   ...
//   EXPECT_THAT(files.Paths("Remove"), ...);
//
// A call is named after its method ("MakeDirectories", "MakePrivateDir", "CreateTempFile",
// "CreateExclusive", "WriteNewFile", "ReplaceFile", "CopyFile", "Remove", "RemoveAll", "Rename")
// and recorded with the path it changes (a copy's or a rename's target, a temporary file's
// directory). A failed call touches nothing
// and answers "<method> <path>: input/output error". A watcher, when set, sees each call before
// it is done (the fuzz target refuses paths outside its roots there).
//
// Thread-safety: calls may come from any thread; one lock guards the record and the failures.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/posix.h"
#include "msg/event/host_files.h"

namespace oska::testing {

class RecordingFiles final : public event::HostFiles {
 public:
  struct Call {
    std::string op;
    std::filesystem::path path;
    bool failed = false;
  };
  using Watcher = std::function<void(const Call&)>;

  explicit RecordingFiles(event::HostFiles& real = event::SystemFiles()) : real_(real) {}

  // Every later call of method `op` whose path holds `part` fails (any path when `part` is empty).
  void Fail(std::string op, std::string part = "") {
    base::MutexLock lock(mu_);
    failures_.emplace_back(std::move(op), std::move(part));
  }
  // `watcher` sees every later call before it is done; set it before the handler runs.
  void Watch(Watcher watcher) {
    base::MutexLock lock(mu_);
    watcher_ = std::move(watcher);
  }

  std::vector<Call> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // The paths of the calls of method `op`, in order.
  std::vector<std::string> Paths(std::string_view op) const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) {
      if (c.op == op) out.push_back(c.path.string());
    }
    return out;
  }

  base::Status MakeDirectories(const std::filesystem::path& dir, mode_t mode) override {
    if (auto e = Enter("MakeDirectories", dir)) return *e;
    return real_.MakeDirectories(dir, mode);
  }
  base::Status MakePrivateDir(const std::filesystem::path& dir) override {
    if (auto e = Enter("MakePrivateDir", dir)) return *e;
    return real_.MakePrivateDir(dir);
  }
  base::Result<event::TempFile> CreateTempFile(const std::filesystem::path& dir,
                                               std::string_view suffix) override {
    if (auto e = Enter("CreateTempFile", dir)) return *e;
    return real_.CreateTempFile(dir, suffix);
  }
  base::Result<base::UniqueFd> CreateExclusive(const std::filesystem::path& path,
                                               mode_t mode) override {
    if (auto e = Enter("CreateExclusive", path)) return *e;
    return real_.CreateExclusive(path, mode);
  }
  base::Status WriteNewFile(const std::filesystem::path& path, std::string_view data,
                            mode_t mode) override {
    if (auto e = Enter("WriteNewFile", path)) return *e;
    return real_.WriteNewFile(path, data, mode);
  }
  base::Status ReplaceFile(const std::filesystem::path& path, std::string_view data,
                           mode_t mode_if_new) override {
    if (auto e = Enter("ReplaceFile", path)) return *e;
    return real_.ReplaceFile(path, data, mode_if_new);
  }
  base::Status CopyFile(const std::filesystem::path& source,
                        const std::filesystem::path& target) override {
    if (auto e = Enter("CopyFile", target)) return *e;
    return real_.CopyFile(source, target);
  }
  base::Result<bool> Remove(const std::filesystem::path& path) override {
    if (auto e = Enter("Remove", path)) return *e;
    return real_.Remove(path);
  }
  base::Status RemoveAll(const std::filesystem::path& path) override {
    if (auto e = Enter("RemoveAll", path)) return *e;
    return real_.RemoveAll(path);
  }
  base::Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto e = Enter("Rename", to)) return *e;
    return real_.Rename(from, to);
  }

 private:
  // Records the call; the injected failure when one matches.
  std::optional<base::Error> Enter(std::string_view op, const std::filesystem::path& path) {
    Call call{std::string(op), path, false};
    Watcher watcher;
    {
      base::MutexLock lock(mu_);
      for (const auto& [fail_op, part] : failures_) {
        if (fail_op == op && path.string().find(part) != std::string::npos) call.failed = true;
      }
      calls_.push_back(call);
      watcher = watcher_;
    }
    if (watcher) watcher(call);
    if (!call.failed) return std::nullopt;
    return base::Error(fmt::format("{} {}: {}", op, path.string(), base::ErrnoText(EIO)));
  }

  event::HostFiles& real_;
  mutable base::Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> failures_ GUARDED_BY(mu_);
  Watcher watcher_ GUARDED_BY(mu_);
};

}  // namespace oska::testing
