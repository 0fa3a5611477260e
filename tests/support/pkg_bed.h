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

#include <cstdio>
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

inline constexpr const char* kAdvisoryUpdateInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update from="pkg-test@example.invalid" status="stable" type="security" version="1">
    <id>OSKA-2024-0001</id>
    <title>alpha security update</title>
    <issued date="2024-01-01 00:00:00"/>
    <updated date="2024-01-01 00:00:00"/>
    <severity>Important</severity>
    <description>alpha 2.0 fixes two flaws.</description>
    <references>
      <reference href="https://example.invalid/CVE-2024-0001" id="CVE-2024-0001" type="cve" title="CVE-2024-0001"/>
      <reference href="https://example.invalid/CVE-2024-0002" id="CVE-2024-0002" type="cve" title="CVE-2024-0002"/>
    </references>
    <pkglist>
      <collection short="oska-test">
        <name>oska-test</name>
        <package name="alpha" version="2.0" release="1" epoch="0" arch="noarch">
          <filename>alpha-2.0-1.noarch.rpm</filename>
        </package>
      </collection>
    </pkglist>
  </update>
</updates>
)";

// The shared test repository copied once per process, with advisories added: OSKA-2024-0001
// fixes CVE-2024-0001 and CVE-2024-0002 with alpha 2.0.
class AdvisoryRepo {
 public:
  static const AdvisoryRepo& Get() {
    static AdvisoryRepo repo;
    return repo;
  }
  const std::string& error() const { return error_; }
  std::string url() const { return "file://" + (dir_.path() / "repo").string(); }

 private:
  AdvisoryRepo() {
    const PkgRepo* shared = PkgRepo::Shared(&error_);
    if (shared == nullptr) return;
    std::filesystem::copy(shared->repo_dir(), dir_.path() / "repo",
                          std::filesystem::copy_options::recursive);
    const std::string xml = dir_.File("updateinfo.xml");
    FILE* f = std::fopen(xml.c_str(), "w");
    std::fputs(kAdvisoryUpdateInfo, f);
    std::fclose(f);
    utils::CmdResult r =
        utils::RunCmdSysctl("modifyrepo_c " + utils::ShellQuote(xml) + " " +
                                utils::ShellQuote((dir_.path() / "repo" / "repodata").string()),
                            120);
    if (r.error) error_ = "modifyrepo_c failed (" + r.error->text() + "): " + r.std_err;
  }

  std::string error_;
  TempDir dir_{"oska-advisory-repo"};
};

}  // namespace oska::testing
