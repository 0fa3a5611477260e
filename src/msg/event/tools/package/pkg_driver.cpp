/*
 * Runs the package manager on the host for install and update tasks. InstallPackages takes a fixed
 * order: validate repository IDs and URLs and the package arguments, check for root with id, pick
 * dnf or else yum with which, read the OS release, then build and run one command and classify its
 * output. A check that ran but refused returns its own code and texts without an error; a runner
 * failure returns the error. GenerateRepoConfig writes the task's repositories, disabled by
 * default, to a new uniquely named file under repo_dir, whose path the install command then
 * receives as --config.
 */
#include "msg/event/tools/package/pkg_driver.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/posix.h"
#include "msg/event/tools/package/pkg_output.h"
#include "net/https_client.h"
#include "utils/host.h"

namespace oska::event::tools {
namespace {

// Two stdout lines and one stderr line give the answer a fixed shape, and CheckUserPrivilege
// writes into index 0; Code keeps its default, which means passed.
CmdReslut FreshCheckResult() {
  CmdReslut r;
  r.Stdout = Lines{"", ""};
  r.Stderr = Lines{""};
  return r;
}

bool IsIdChar(char c) {
  // Besides file-name characters, ':' is allowed. IDs go into "[id]" headers and a comma-joined
  // --enablerepo list, so commas, spaces and brackets are refused.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

bool HasControlChar(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // A newline in a URL would start a new line in the repository file written by
    // GenerateRepoConfig; every byte below 0x20 and DEL are refused.
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string JoinQuoted(const std::vector<std::string>& values) {
  // The values are joined with commas first and quoted as a whole, so {"a","b"} becomes one shell
  // word holding "a,b". An empty list yields a quoted empty text.
  return utils::ShellQuote(fmt::format("{}", fmt::join(values, ",")));
}

// An InstallData carrying the whole outputs as one line each.
InstallData Whole(std::int64_t code, std::string_view message, const utils::CmdResult& r) {
  InstallData d;
  d.Code = code;
  d.Message = std::string(message);
  d.StdOut = Lines{r.std_out};
  d.StdErr = Lines{r.std_err};
  return d;
}

InstallData FromCheck(const CmdReslut& check) {
  InstallData d;
  d.Code = check.Code;
  d.Message = check.Message;
  d.StdOut = check.Stdout;
  d.StdErr = check.Stderr;
  return d;
}

}  // namespace

base::Result<CmdReslut> CheckUserPrivilege(const PkgHost& host) {
  CmdReslut r = FreshCheckResult();
  // A runner error is returned as the Result's error. When "uid=0" is absent, the result gets the
  // not-root code and message, with the id output in the first stdout line.
  utils::CmdResult id =
      host.runner->RunCmdSysctl(host.ctx, std::string(kLangPrefix) + "id", kPkgCheckSeconds);
  if (id.error) return *id.error;
  if (id.std_out.find("uid=0") == std::string::npos) {
    r.Code = kPkgCodeNotRoot;
    r.Message = std::string(kNeedRootText);
    (*r.Stdout)[0] = "当前用户" + id.std_out;
  }
  return r;
}

base::Result<CmdReslut> CheckYumInstallation(const PkgHost& host) {
  CmdReslut r = FreshCheckResult();
  // dnf is tried before yum; the first one found is returned in Message, and InstallPackages uses
  // it as the command name.
  for (std::string_view tool : {"dnf", "yum"}) {
    utils::CmdResult which =
        host.runner->RunCmdSysctl(host.ctx, fmt::format("which {}", tool), kPkgCheckSeconds);
    if (which.ok()) {
      r.Message = std::string(tool);
      return r;
    }
    // Only an exit status says "not there"; a time-out, a kill or a shell that did not start
    // is a failure of the check itself.
    if (which.exit_code <= 0) return *which.error;
  }
  r.Code = kPkgCodeNoTool;
  r.Message = std::string(kNoToolText);
  return r;
}

base::Status CheckRepos(const std::vector<ReposInfo>& repos) {
  for (const ReposInfo& repo : repos) {
    if (repo.ID.empty() ||
        !std::all_of(repo.ID.begin(), repo.ID.end(), [](char c) { return IsIdChar(c); })) {
      return base::Error(fmt::format("软件仓库ID不合法: {:?}", repo.ID));
    }
    if (HasControlChar(repo.URL)) {
      return base::Error(fmt::format("软件仓库地址含有控制字符: {:?}", repo.URL));
    }
  }
  return base::Ok();
}

base::Status CheckPackageArgs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Refused here as well as after "--" in the command, so an argument is never taken for an
    // option.
    if (arg.starts_with("-")) {
      return base::Error(fmt::format("软件包参数不能以\"-\"开头: {:?}", arg));
    }
  }
  return base::Ok();
}

base::Result<std::string> GenerateRepoConfig(const PkgHost& host,
                                             const std::vector<ReposInfo>& repos) {
  if (base::Status ok = CheckRepos(repos); !ok.ok()) return ok.error();
  uuid_t uuid;
  // The unparsed UUID is 36 characters plus the terminating NUL, hence 37. Each call gets its own
  // file, for example repo_dir/<uuid>.conf.
  uuid_generate_time(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  const std::string path = (host.repo_dir / (std::string(text) + ".conf")).string();

  std::string content;
  for (const ReposInfo& repo : repos) {
    content += fmt::format("[{}]\n", repo.ID);
    content += fmt::format("name={}\n", repo.ID);
    content += fmt::format("baseurl={}\n", repo.URL);
    // Every repository demands signed packages. enabled=0 keeps it off unless the install
    // command's --enablerepo turns it on.
    content += fmt::format("{}={}\n", "gpgcheck", 1);
    content += "enabled=0\n";
  }
  // A host always has its /tmp; a private host root may not have it yet.
  if (base::Status ok = host.files->MakeDirectories(host.repo_dir, 01777); !ok.ok()) {
    return ok.error();
  }
  // dnf reads the file as root: nobody else needs to read it, and nobody may change it.
  if (base::Status ok = host.files->WriteNewFile(path, content, 0600); !ok.ok()) {
    return ok.error();
  }
  return path;
}

base::Status DelFile(const PkgHost& host, const std::string& path) {
  base::Result<bool> removed = host.files->Remove(path);
  // Remove returning false means nothing was there. Unlike RemoveFetched, that case becomes an
  // ENOENT error here; both failures are logged and returned.
  if (removed.ok() && *removed) return base::Ok();
  base::Error err = removed.ok()
                        ? base::Error(fmt::format("remove {}: {}", path, base::ErrnoText(ENOENT)))
                        : removed.error();
  host.log.Errorf("{}", err);
  return err;
}

// Only these two release texts add the tuning options; any other release, including "", gets none.
bool UsesTuningOptions(std::string_view release) { return release == "V10" || release == "V11"; }

std::string InstallCommandPrefix(std::string_view tool, std::string_view repo_path,
                                 const std::vector<std::string>& repo_ids, std::string_view release,
                                 const std::vector<std::string>& exclude_names,
                                 std::string_view action) {
  // --disablerepo='*' followed by --enablerepo restricts the run to the task's repositories. With
  // dnf, repos {a,b} and action "install", this reads "<prefix>dnf --config <path>
  // --disablerepo='*' --enablerepo=<quoted a,b> --exclude=<quoted> --assumeyes install".
  std::string cmd = fmt::format("{}{} --config {} --disablerepo='*' --enablerepo={} --exclude={}",
                                kLangPrefix, tool, utils::ShellQuote(repo_path),
                                JoinQuoted(repo_ids), JoinQuoted(exclude_names));
  if (UsesTuningOptions(release)) cmd += " --best --setopt=install_weak_deps=False";
  cmd += fmt::format(" --assumeyes {}", action);
  return cmd;
}

utils::CmdResult InstallHelper(const PkgHost& host, std::string_view tool,
                               std::string_view repo_path, const std::vector<std::string>& repo_ids,
                               std::string_view release,
                               const std::vector<std::string>& exclude_names,
                               std::string_view action,
                               const std::vector<std::string>& package_args) {
  // Packages named by path or URL are checked like the repository's: dnf skips their signature
  // check unless told otherwise.
  std::string cmd =
      InstallCommandPrefix(tool, repo_path, repo_ids, release, exclude_names, action) +
      " --setopt=localpkg_gpgcheck=1 --";
  // The log shows each package URL without its credentials. Each word is appended in two
  // steps: gcc 12 at -O3 reports a false -Wrestrict on `a += " " + b`.
  std::string logged = cmd;
  for (const std::string& arg : package_args) {
    cmd += ' ';
    // Each argument is quoted on its own, so one package URL stays one word.
    cmd += utils::ShellQuote(arg);
    logged += ' ';
    logged += utils::ShellQuote(net::RedactUrl(arg));
  }
  host.log.Debug(logged);
  // The full command runs, while only the redacted copy was logged.
  return host.runner->RunPackageCmd(cmd, kPkgInstallSeconds);
}

InstallRun InstallPackages(const PkgHost& host, const std::vector<ReposInfo>& repos,
                           const std::vector<PackagesInfo>& packages, std::string_view action,
                           const std::string& repo_path,
                           const std::vector<std::string>& exclude_names) {
  std::vector<std::string> repo_ids;
  for (const ReposInfo& repo : repos) repo_ids.push_back(repo.ID);
  std::vector<std::string> package_args;
  for (const PackagesInfo& pkg : packages) package_args.push_back(pkg.URL);

  // Refused before anything runs: the outcome reads like any other failed run.
  base::Status valid = CheckRepos(repos);
  // Package arguments are checked only when the repositories passed, so the first problem found is
  // the one reported.
  if (valid.ok()) valid = CheckPackageArgs(package_args);
  if (!valid.ok()) {
    host.log.Errorf("{}", valid.error());
    InstallData d;
    d.Code = kPkgCodeFailed;
    d.Message = std::string(kInstallFailedText);
    d.StdOut = Lines{""};
    // The refusal reads like a failed run: the failed code and install text, with the reason as
    // the only stderr line.
    d.StdErr = Lines{valid.error().text()};
    return {std::move(d), valid.error()};
  }

  base::Result<CmdReslut> privilege = CheckUserPrivilege(host);
  if (!privilege.ok()) {
    host.log.Errorf("{}", privilege.error());
    // A check that could not run returns empty data and the error. A check that ran and refused,
    // below, returns its own data and no error.
    return {InstallData{}, privilege.error()};
  }
  if (privilege->Code != 0) return {FromCheck(*privilege), std::nullopt};

  base::Result<CmdReslut> tool = CheckYumInstallation(host);
  if (!tool.ok()) {
    host.log.Errorf("{}", tool.error());
    return {InstallData{}, tool.error()};
  }
  if (tool->Code != 0) return {FromCheck(*tool), std::nullopt};

  // The release is read below the host root, so a private root answers for its own tree.
  base::Result<std::string> release = utils::GetOsRelease(host.host_root);
  if (!release.ok()) {
    host.log.Errorf("{}", release.error());
    return {InstallData{}, release.error()};
  }

  utils::CmdResult r = InstallHelper(host, tool->Message, repo_path, repo_ids, *release,
                                     exclude_names, action, package_args);
  // Every return from here on carries true as the third value, and none before, so it marks that
  // the command ran.
  if (r.error) return {Whole(kPkgCodeFailed, kInstallFailedText, r), *r.error, true};
  // The order of checks matters: a runner error first, then the two stderr texts, then the
  // dependency check, and only then the result check.
  if (r.std_err.find("磁盘剩余空间不足") != std::string::npos) {
    return {Whole(kPkgCodeFailed, kDiskFullText, r), std::nullopt, true};
  }
  if (r.std_err.find("cannot open Packages database in /var/lib/rpm") != std::string::npos) {
    return {Whole(kPkgCodeFailed, kRpmDbText, r), std::nullopt, true};
  }

  // Any action other than "install" is given the second word.
  const std::string action_word = action == "install" ? "安装" : "升级";
  host.log.Debugf("outputContent: {},errorContent: {}", r.std_out, r.std_err);
  CmdReslut deps = InstallErrorCheck(action_word, r.std_out, r.std_err);
  // A nonzero code from InstallErrorCheck is answered as it stands, without the result check.
  if (deps.Code != 0) {
    InstallData d;
    d.Code = deps.Code;
    d.Message = deps.Message;
    d.StdOut = deps.Stdout;
    d.StdErr = deps.Stderr;
    return {std::move(d), std::nullopt, true};
  }
  // Reached only when no earlier check matched; InstallResultCheck also receives the release and
  // the repository file path.
  return {InstallResultCheck(host, *release, repo_path, action_word, r.std_out, r.std_err),
          std::nullopt, true};
}

}  // namespace oska::event::tools
