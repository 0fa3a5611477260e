// PkgBed: the real dnf and rpm for package tests, inside a private installroot.
//
//   testing::PkgBed bed;                       // fresh installroot; PATH and OSKA_PKG_BED set
//   ASSERT_TRUE(bed.ok()) << bed.error();
//   std::string url = bed.RepoUrl();           // file:// URL of the test repository
//
// The repository (see tests/support/pkg-bed for its packages and key) is built once per test
// process into a temporary directory; every PkgBed gets its own installroot that trusts the
// repository's key. While a PkgBed lives, the dnf, yum and rpm that a command finds first on PATH
// are the wrappers of tests/fakes/pkg, which run the real tools in that installroot. A bed that
// cannot be made (a tool is missing) is not ok() and says why: tests fail on it, never skip.
//
// The including target defines OSKA_FAKES_DIR (tests/fakes) and OSKA_PKG_BED_SCRIPT
// (tests/support/pkg-bed). Not thread-safe: one test thread owns a bed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/scoped.h"
#include "utils/cmd.h"

#if !defined(OSKA_FAKES_DIR) || !defined(OSKA_PKG_BED_SCRIPT)
#error "define OSKA_FAKES_DIR and OSKA_PKG_BED_SCRIPT for targets that use PkgBed"
#endif

namespace oska::testing {

class PkgRepo {
 public:
  // The repository of this process, built on first use; null with `error` set when it failed.
  static const PkgRepo* Shared(std::string* error) {
    static std::string failure;
    static std::unique_ptr<PkgRepo> repo = [] {
      auto r = std::make_unique<PkgRepo>();
      utils::CmdResult out = utils::RunCmdSysctl(utils::ShellQuote(OSKA_PKG_BED_SCRIPT) + " repo " +
                                                     utils::ShellQuote(r->dir_.path().string()),
                                                 300);
      if (out.error) {
        failure = "building the package test repository failed (" + out.error->text() +
                  "): " + out.std_err + out.std_out;
        return std::unique_ptr<PkgRepo>();
      }
      return r;
    }();
    if (!repo && error != nullptr) *error = failure;
    return repo.get();
  }

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path repo_dir() const { return dir_.path() / "repo"; }
  std::string url() const { return "file://" + repo_dir().string(); }

 private:
  TempDir dir_{"oska-pkg-repo"};
};

class PkgBed {
 public:
  PkgBed() {
    repo_ = PkgRepo::Shared(&error_);
    if (repo_ == nullptr) return;
    utils::CmdResult out = utils::RunCmdSysctl(utils::ShellQuote(OSKA_PKG_BED_SCRIPT) + " root " +
                                                   utils::ShellQuote(dir_.path().string()) + " " +
                                                   utils::ShellQuote(repo_->dir().string()),
                                               120);
    if (out.error) {
      error_ = "making the package test installroot failed (" + out.error->text() +
               "): " + out.std_err + out.std_out;
      repo_ = nullptr;
    }
  }

  bool ok() const { return repo_ != nullptr; }
  const std::string& error() const { return error_; }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::string RepoUrl() const { return repo_ ? repo_->url() : std::string(); }
  // The directory that holds the wrappers, for a test that builds its own PATH.
  static std::string WrapperDir() { return std::string(OSKA_FAKES_DIR) + "/pkg"; }
  // One line per wrapper call: "<name> [arg1] [arg2] ...".
  std::string CommandLog() const { return ReadFile(dir_.path() / "commands.log"); }

  // `rpm -q <name>` in the installroot: the installed version, or "" when not installed.
  std::string Installed(const std::string& name) const {
    utils::CmdResult out = utils::RunCmdSysctl(
        "rpm -q --qf '%{name}-%|epoch?{%{epoch}:}:{}|%{version}-%{release}' -- " +
            utils::ShellQuote(name),
        60);
    return out.error ? std::string() : out.std_out;
  }

 private:
  const PkgRepo* repo_ = nullptr;
  std::string error_;
  TempDir dir_{"oska-pkg-bed"};
  ScopedEnv bed_env_{"OSKA_PKG_BED", dir_.path().string()};
  ScopedEnv path_env_{"PATH", WrapperDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
};

}  // namespace oska::testing
