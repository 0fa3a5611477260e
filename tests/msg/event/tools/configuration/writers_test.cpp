/*
 * Exercises the configuration writers end to end against a fake host root held by `ConfigFixture`,
 * whose `runner` fakes every follow-up command. `WriteHost` seeds the catalogue files,
 * `WriteAllConfig` applies a JSON request and reports per-item successes and failures, and
 * `ConfigScan` then reads the files back so each written value can be compared. Other tests cover
 * the lower layers directly: `WriteKernelConfig` on the sysctl file, `BackupFile` rotation and
 * link handling, `WriteSingleConfig` replacing a file through links, and `checkGrubPath` choosing
 * the boot file from the release. Helpers read modes, inodes and backup names straight from the
 * file system.
 */
#include "msg/event/tools/configuration/writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "fixture.h"
#include "msg/event/tools/configuration/readers.h"
#include "utils/cmd.h"

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;
using testing::ConfigFixture;
using ::testing::ElementsAre;
using testing::FakeRunner;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The suffix every backup made under the fixture is expected to carry; the tests build backup
// names by appending it to the catalogue path.
constexpr const char* kStamp = ".20260304050607";
constexpr const char* kGrub = "/boot/efi/EFI/torva/grub.cfg/grub.cfg";

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits, so
  // results compare directly with 0600 or 0640.
  return st.st_mode & 07777;
}

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Lists the names beside `path` that start with its file name plus a dot, sorted. Package files
// such as `.rpmnew` count as well, so callers can check that rotation leaves them alone.
std::vector<std::string> Backups(const ConfigFixture& fx, std::string_view path) {
  std::vector<std::string> out;
  const fs::path p = fx.Path(path);
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with(p.filename().string() + ".")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void AnswerUname(FakeRunner& runner, std::string release) {
  // Every launch is answered as an exit with `release` plus a line end, whatever was launched.
  runner.AnswerLaunches([release](const utils::LaunchPlan&, const base::ContextPtr&) {
    utils::LaunchOutcome o;
    o.exited = true;
    o.out = release + "\n";
    return o;
  });
}

// Every catalogue file as a freshly installed host has it, plus the kernel's files.
void WriteHost(const ConfigFixture& fx) {
  // vsftpd, grub and sshd files get 0600 so the round trip can check that backups and rewritten
  // files keep a mode other than the default.
  fx.Write("/etc/security/limits.conf", "# limits\n* soft nofile 1024\n");
  fx.Write("/etc/systemd/system.conf", "[Manager]\n#DefaultTasksMax=15%\n");
  fx.Write("/etc/vsftpd/vsftpd.conf", "anonymous_enable=YES\n", 0600);
  fx.Write("/proc/version", "Linux version 5.14.0-1.x86_64 (b@h) #1\n");
  fx.Write(kGrub,
           "menuentry 'x' {\n\tlinux /vmlinuz-5.14.0-1.x86_64 ro audit_backlog_limit=8192\n}\n",
           0600);
  fx.Write("/etc/ssh/sshd_config", "#PermitRootLogin prohibit-password\nPermitRootLogin yes\n",
           0600);
  fx.Write("/etc/login.defs", "PASS_MAX_DAYS\t99999");  // no final line end
  fx.Write("/etc/profile", "if [ -x /x ]; then\n  :\nfi\numask 022\n");
  fx.Write("/etc/pam.d/system-auth-ac", "auth        required      pam_env.so\n");
  // A relative link to the `-ac` file; the writer must write its target and keep the link, as
  // checked after the write.
  fs::create_symlink("system-auth-ac", fx.Path("/etc/pam.d/system-auth"));
  fx.Write("/etc/pam.d/password-auth", "auth required pam_env.so\n");
  fx.Write("/etc/sysctl.conf", "# kernel\nnet.ipv4.ip_forward = 0\n");
}

TEST(WriteAllConfig, EveryCatalogueItemRoundTripsThroughItsReader) {
  ConfigFixture fx;
  fx.runner->Permissive();  // relies on commands it does not answer succeeding
  WriteHost(fx);
  AnswerUname(*fx.runner, "5.14.0-1.x86_64");
  // Snapshot of every catalogue path and the sysctl file before writing; each entry is later
  // compared with the backup the writer made.
  std::map<std::string, std::string> before;
  for (const auto& table : {appConfigMap, securityConfigMap}) {
    for (const auto& [item, info] : table) before[info.Path] = fx.Read(info.Path);
  }
  before["/etc/sysctl.conf"] = fx.Read("/etc/sysctl.conf");

  // Values come as strings and numbers, `vmlinuz` is empty and the `other` section is not a known
  // kind, so it is not reported at all. Keys in each success line are sorted: `* hard nofile`
  // comes before `* soft nofile`.
  auto request = nlohmann::json::parse(R"({
    "app": {"limits": {"* soft nofile": "65535", "* hard nofile": 65535},
            "systemd": {"DefaultTasksMax": "90%"},
            "vsftp": {"anonymous_enable": "NO"},
            "grub": {"audit": 1, "vmlinuz": ""}},
    "security": {"sshd": {"PermitRootLogin": "no"},
                 "login": {"PASS_MAX_DAYS": 90, "PASS_MIN_LEN": 8},
                 "profile": {"umask": "027", "export TMOUT": 600},
                 "system-auth": {"auth required pam_env.so": "auth required pam_faillock.so preauth"},
                 "password-auth": {"auth required pam_env.so": "auth required pam_faillock.so preauth"}},
    "kernel": {"net.ipv4.ip_forward": "1", "kernel.sysrq": 0},
    "other": {"ignored": 1}})");
  WriteOutcome out = WriteAllConfig(fx.host, request);
  EXPECT_TRUE(out.failures.empty()) << ::testing::PrintToString(out.failures);
  EXPECT_THAT(out.successes, UnorderedElementsAreArray({
                                 "limits app: [* hard nofile * soft nofile]",
                                 "systemd app: [DefaultTasksMax]",
                                 "vsftp app: [anonymous_enable]",
                                 "grub app: [audit vmlinuz]",
                                 "sshd security: [PermitRootLogin]",
                                 "login security: [PASS_MAX_DAYS PASS_MIN_LEN]",
                                 "profile security: [export TMOUT umask]",
                                 "system-auth security: [auth required pam_env.so]",
                                 "password-auth security: [auth required pam_env.so]",
                                 "kernel: [kernel.sysrq net.ipv4.ip_forward]",
                             }));

  // The follow-up commands, each with its time limit; nothing else ran.
  std::vector<std::string> commands;
  // Every command the runner saw must carry the 30-second limit.
  for (const auto& call : fx.runner->Calls()) {
    EXPECT_EQ(call.timeout, 30) << call.command;
    commands.push_back(call.command);
  }
  // Only vsftpd, sshd (checked, then restarted) and sysctl trigger commands; the other files are
  // written without any follow-up.
  EXPECT_THAT(
      commands,
      UnorderedElementsAreArray(std::vector<std::string>{
          "systemctl restart vsftpd", "sshd -t -f " + fx.Path("/etc/ssh/sshd_config").string(),
          "systemctl restart sshd", "/sbin/sysctl -p " + fx.Path("/etc/sysctl.conf").string()}));

  // Each file backed up once, with its old content and mode.
  for (const auto& [path, content] : before) {
    SCOPED_TRACE(path);
    // The backup sits beside the file, named after the catalogue path plus the stamp, and has the
    // mode of the file now in place.
    const fs::path backup = fx.Path(path + kStamp);
    EXPECT_EQ(testing::ReadFile(backup), content);
    EXPECT_EQ(ModeOf(backup), ModeOf(fx.Path(path)));
  }
  // The rewritten sshd file keeps its 0600.
  EXPECT_EQ(ModeOf(fx.Path("/etc/ssh/sshd_config")), 0600u);
  // A linked stack: its target was replaced, the link stays.
  EXPECT_TRUE(fs::is_symlink(fx.Path("/etc/pam.d/system-auth")));
  EXPECT_THAT(fx.Read("/etc/pam.d/system-auth-ac"), HasSubstr("pam_faillock.so preauth"));

  // Read back with the scan: the requested values hold.
  fx.runner->Answer("sysctl -a", FakeRunner::Ok());
  SystemConfig config;
  ErrorCollector errors = ConfigScan(fx.host, config);
  EXPECT_FALSE(errors.HasError()) << errors.Summary();
  const auto& app = config.AppsConfig;
  const auto& sec = config.SecurityConfig;
  EXPECT_EQ(app.LimitsConfig, (ConfigMap{{"* soft nofile", "65535"}, {"* hard nofile", "65535"}}));
  EXPECT_EQ(app.SystemConfig, (ConfigMap{{"DefaultTasksMax", "90%"}}));
  EXPECT_EQ(app.VsftpConfig, (ConfigMap{{"anonymous_enable", "NO"}}));
  // `audit_backlog_limit` was already on the kernel line and survives; `audit` and the empty
  // `vmlinuz` were added beside it.
  EXPECT_EQ(app.GrubConfig,
            (ConfigMap{{"vmlinuz", ""}, {"audit", "1"}, {"audit_backlog_limit", "8192"}}));
  EXPECT_EQ(sec.SshdConfig, (ConfigMap{{"PermitRootLogin", "no"}}));
  EXPECT_EQ(sec.LoginConfig, (ConfigMap{{"PASS_MAX_DAYS", "90"}, {"PASS_MIN_LEN", "8"}}));
  EXPECT_EQ(sec.ProfileConfig, (ConfigMap{{"umask", "027"}, {"export TMOUT", "600"}}));
  // The replaced line is reported under its old key, and the new module also appears under its own
  // key with an empty value.
  const ConfigMap pam{{"auth required pam_env.so", "auth required pam_faillock.so preauth"},
                      {"auth required pam_faillock.so", ""}};
  EXPECT_EQ(sec.SysAuthConfig, pam);
  EXPECT_EQ(sec.PassAuthConfig, pam);
  // The existing name is rewritten in place, the new one is appended, and the comment line stays.
  EXPECT_EQ(fx.Read("/etc/sysctl.conf"), "# kernel\nnet.ipv4.ip_forward = 1\nkernel.sysrq = 0\n");
}

// The daemon is restarted only on a file it accepts; a refused file is put back and the running
// daemon keeps the settings it has.
TEST(WriteAllConfig, AnSshdFileTheDaemonRefusesIsPutBackAndNothingIsRestarted) {
  ConfigFixture fx;
  WriteHost(fx);
  const std::string sshd = fx.Read("/etc/ssh/sshd_config");
  const std::string check = "sshd -t -f " + fx.Path("/etc/ssh/sshd_config").string();
  // The check exits 255. The failure line quotes the command and its stderr without the trailing
  // line end, and names the catalogue path, not the path below the host root.
  fx.runner->Answer(check, FakeRunner::Exit(255, "", "Bad configuration option: Nonsense\n"));
  WriteOutcome out = WriteAllConfig(
      fx.host, nlohmann::json::parse(R"({"security": {"sshd": {"Nonsense": "yes"}}})"));
  EXPECT_TRUE(out.successes.empty());
  EXPECT_THAT(out.failures,
              ElementsAre("sshd security: [Nonsense] - err: check '" + check +
                          "' failed: Bad configuration option: Nonsense; /etc/ssh/sshd_config "
                          "was put back"));
  EXPECT_EQ(fx.Read("/etc/ssh/sshd_config"), sshd);
  EXPECT_EQ(ModeOf(fx.Path("/etc/ssh/sshd_config")), 0600u);
  // The check is the only command run, so no restart follows a refused file.
  EXPECT_EQ(fx.runner->Commands(), std::vector<std::string>{check});
}

TEST(WriteAllConfig, ItemFailuresAreListedAndLeaveTheFileAsItWas) {
  ConfigFixture fx;
  WriteHost(fx);
  fx.runner->Answer("sshd -t -f " + fx.Path("/etc/ssh/sshd_config").string(), FakeRunner::Ok());
  fx.runner->Answer("systemctl restart sshd", FakeRunner::Exit(5, "", "no unit"));
  const std::string limits = fx.Read("/etc/security/limits.conf");
  const std::string vsftpd = fx.Read("/etc/vsftpd/vsftpd.conf");
  // Four kinds of bad item: a limits key the parser rejects, a non-object item, an unknown item
  // name and a value holding a line break. The sshd item writes fine, but its restart exits 5.
  auto request = nlohmann::json::parse(R"({
    "app": {"limits": {"soft core": "0"}, "vsftp": "yes", "nosuch": {"a": 1}},
    "security": {"sshd": {"PermitRootLogin": "no"}, "login": {"PASS_MIN_LEN": "8\nUMASK 000"}}})");
  WriteOutcome out = WriteAllConfig(fx.host, request);
  EXPECT_TRUE(out.successes.empty());
  EXPECT_THAT(
      out.failures,
      UnorderedElementsAreArray({
          "limits app: [soft core] - err: parser failed: invalid config format: soft core",
          "vsftp app: [invalid config format] - err: invalid config format: the settings of an "
          "item must be an object",
          "nosuch app: [a] - process failed",
          "sshd security: [PermitRootLogin] - err: 执行命令'systemctl restart sshd'失败, 错误码: "
          "5, 错误信息: exit status 5",
          "login security: [PASS_MIN_LEN] - err: invalid config format: \"PASS_MIN_LEN\" holds a "
          "control character",
      }));
  // Files whose items failed keep their content, including the missing final line end in
  // login.defs.
  EXPECT_EQ(fx.Read("/etc/security/limits.conf"), limits);
  EXPECT_EQ(fx.Read("/etc/vsftpd/vsftpd.conf"), vsftpd);
  EXPECT_EQ(fx.Read("/etc/login.defs"), "PASS_MAX_DAYS\t99999");
  // The backups were made before the failures.
  EXPECT_THAT(Backups(fx, "/etc/security/limits.conf"),
              ElementsAre(std::string("limits.conf") + kStamp));
  EXPECT_THAT(Backups(fx, "/etc/vsftpd/vsftpd.conf"),
              ElementsAre(std::string("vsftpd.conf") + kStamp));
  // A failed follow-up command still leaves the written file.
  EXPECT_THAT(fx.Read("/etc/ssh/sshd_config"), HasSubstr("\nPermitRootLogin no\n"));
}

TEST(WriteAllConfig, ProfileValuesAShellWouldRunAreRefused) {
  ConfigFixture fx;
  WriteHost(fx);
  const std::string profile = fx.Read("/etc/profile");
  auto out = WriteAllConfig(
      fx.host, nlohmann::json::parse(R"({"security": {"profile": {"TMOUT": "600;curl x|sh"}}})"));
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_THAT(out.failures[0], HasSubstr("profile security: [TMOUT] - err: parser failed: invalid "
                                         "profile value for TMOUT"));
  EXPECT_EQ(fx.Read("/etc/profile"), profile);
  EXPECT_TRUE(fx.runner->Commands().empty());
}

TEST(WriteKernelConfig, ReplacesEveryLineOfANameAndReportsSysctlFailures) {
  ConfigFixture fx;
  fx.runner->Permissive();  // relies on commands it does not answer succeeding
  // A commented name, a `;` line and two live lines for one name; the last line has no final line
  // end.
  fx.Write("/etc/sysctl.conf",
           "# vm.swappiness = 10\n; x\nvm.swappiness=60\nnet.a = 1\nvm.swappiness = 30");
  const std::string sysctl = "/sbin/sysctl -p " + fx.Path("/etc/sysctl.conf").string();
  // Both live `vm.swappiness` lines become `vm.swappiness = 10`, the commented one stays, the
  // missing line end is added and `net.b = 2` is appended.
  ASSERT_TRUE(WriteKernelConfig(fx.host, {{"vm.swappiness", 10}, {"net.b", "2"}}).ok());
  EXPECT_EQ(fx.Read("/etc/sysctl.conf"),
            "# vm.swappiness = 10\n; x\nvm.swappiness = 10\nnet.a = 1\nvm.swappiness = 10\n"
            "net.b = 2\n");
  EXPECT_EQ(fx.runner->Commands(), std::vector<std::string>{sysctl});

  // When `sysctl -p` exits 255, the write still stands, but the status fails with stderr and `exit
  // status 255` appended.
  fx.runner->Answer(sysctl, FakeRunner::Exit(255, "", "sysctl: cannot stat /proc/sys/net/b"));
  auto st = WriteKernelConfig(fx.host, {{"net.b", "3"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "写入配置项成功，但sysctl -p 批量设置参数时有失败项: sysctl: cannot stat "
            "/proc/sys/net/b exit status 255");

  // Clears the recorded calls so the next checks see only what follows.
  fx.runner->Clear();
  // An empty map writes nothing and runs no `sysctl -p`.
  EXPECT_TRUE(WriteKernelConfig(fx.host, {}).ok());
  EXPECT_TRUE(processKernelConfig(fx.host, nlohmann::json::object()).successes.empty());
  EXPECT_TRUE(fx.runner->Commands().empty());
  // A name holding ` = ` and a line break is refused.
  EXPECT_FALSE(WriteKernelConfig(fx.host, {{"a = 1\nb", "2"}}).ok());
}

// Below a host root whose path the shell would split and read, the file the follow-up command
// names is still one quoted word.
TEST(WriteKernelConfig, AFilePathTheShellWouldReadIsOneQuotedWord) {
  ConfigFixture fx;
  fx.runner->Permissive();
  // The space, semicolon and quote in the root would split or end an unquoted shell word.
  const fs::path odd = fx.host.root / "a b;'c";
  fs::create_directories(odd);
  fx.host.root = odd;
  fx.Write("/etc/sysctl.conf", "vm.swappiness = 60\n");
  ASSERT_TRUE(WriteKernelConfig(fx.host, {{"vm.swappiness", 10}}).ok());
  EXPECT_EQ(fx.runner->Commands(),
            std::vector<std::string>{"/sbin/sysctl -p " +
                                     utils::ShellQuote(fx.Path("/etc/sysctl.conf").string())});
}

// Rotation removes only the oldest stamped backup and leaves package files alone, however old they
// are.
TEST(BackupFile, RotatesOnlyItsOwnBackupsAndKeepsTheSourceMode) {
  ConfigFixture fx;
  const fs::path file = fx.Write("/etc/ssh/sshd_config", "secret\n", 0600);
  // Eleven earlier backups, the oldest first, and the package manager's files beside them.
  for (int i = 0; i < 11; ++i) {
    // Names end in 00 through 10; the mtime is 100 minus i hours ago, so i = 0 is the oldest.
    fs::path old = fx.Path(fmt::format("/etc/ssh/sshd_config.202501010000{:02}", i));
    fx.Write(fmt::format("/etc/ssh/sshd_config.202501010000{:02}", i), "old\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  fx.Write("/etc/ssh/sshd_config.rpmnew", "new\n");
  fx.Write("/etc/ssh/sshd_config.rpmsave", "save\n");
  // `.rpmnew` is made older than every stamped backup; it must still survive rotation.
  fs::last_write_time(fx.Path("/etc/ssh/sshd_config.rpmnew"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1000));

  ASSERT_TRUE(BackupFile(fx.host, file).ok());
  std::vector<std::string> left = Backups(fx, "/etc/ssh/sshd_config");
  // 11 stamped plus 2 package files, plus the new backup, minus the removed `...00`, leaves 13.
  EXPECT_EQ(left.size(), 13u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "sshd_config.20250101000000"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "sshd_config.rpmnew"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "sshd_config.rpmsave"), 1);
  const fs::path made = fx.Path(std::string("/etc/ssh/sshd_config") + kStamp);
  EXPECT_EQ(testing::ReadFile(made), "secret\n");
  EXPECT_EQ(ModeOf(made), 0600u);

  // A second backup in the same second replaces the first; a link planted at its name is
  // replaced, not followed.
  const fs::path elsewhere = fx.Write("/etc/elsewhere", "keep\n");
  // Plants a link to another file at the backup's name; the second backup must replace the link,
  // not write through it.
  fs::remove(made);
  fs::create_symlink(elsewhere, made);
  ASSERT_TRUE(BackupFile(fx.host, file).ok());
  EXPECT_FALSE(fs::is_symlink(made));
  EXPECT_EQ(testing::ReadFile(elsewhere), "keep\n");

  // A missing source fails with the system's error text.
  auto missing = BackupFile(fx.host, fx.Path("/etc/none/file"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text(), HasSubstr("no such file or directory"));
}

TEST(WriteSingleConfig, ReplacesAtomicallyAndFollowsLinksInsideTheHostRoot) {
  ConfigFixture fx;
  // An absolute link, as /etc/grub2.cfg is on RPM hosts: it names the file below the root.
  const fs::path target = fx.Write("/boot/grub2/grub.conf", "A 1\n", 0640);
  fs::create_directories(fx.Path("/etc"));
  // The link target is absolute, so it only makes sense resolved below the host root.
  fs::create_symlink("/boot/grub2/grub.conf", fx.Path("/etc/linked.conf"));
  // A second hard link of the target: it keeps the old content.
  fs::create_hard_link(target, fx.Path("/boot/grub2/other-name"));
  const ino_t old_inode = InodeOf(target);

  ASSERT_TRUE(WriteSingleConfig(fx.host, "/etc/linked.conf", "common", "",
                                nlohmann::json::parse(R"({"A": "2"})"))
                  .ok());
  EXPECT_TRUE(fs::is_symlink(fx.Path("/etc/linked.conf")));
  EXPECT_EQ(testing::ReadFile(target), "A 2\n");
  // A new inode shows the file was replaced, not rewritten in place.
  EXPECT_NE(InodeOf(target), old_inode);
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(fx.Read("/boot/grub2/other-name"), "A 1\n");
  // The backup carries the name the catalogue uses.
  EXPECT_EQ(fx.Read(std::string("/etc/linked.conf") + kStamp), "A 1\n");
  EXPECT_EQ(ModeOf(fx.Path(std::string("/etc/linked.conf") + kStamp)), 0640u);

  // A kind the table does not know writes as "common".
  ASSERT_TRUE(WriteSingleConfig(fx.host, "/etc/linked.conf", "nosuch", "",
                                nlohmann::json::parse(R"({"B": "x y z w"})"))
                  .ok());
  // `A 2` stays, and the four words of `B` come out as `B x;y;z` followed by `B w`.
  EXPECT_EQ(testing::ReadFile(target), "A 2\nB x;y;z\nB w\n");
}

TEST(CheckGrubPath, PicksTheBootFileOfTheRelease) {
  ConfigFixture fx;
  auto missing = checkGrubPath(fx.host, kGrub);
  ASSERT_FALSE(missing.ok());
  // With no file at the asked path, the error quotes that path.
  EXPECT_EQ(missing.error().text(), std::string("未找到 ") + kGrub + ". 请确认是否已经安装。");

  fx.Write(kGrub, "x\n");
  fx.release = "V10(SP2)";
  // With this release string, the asked path is used unchanged.
  EXPECT_EQ(*checkGrubPath(fx.host, kGrub), kGrub);

  fx.release = "CentOS7";
  // With other releases, the asked grub path gives way to `/boot/grub2/grub.cfg`, unless the other
  // EFI `grub.cfg` exists, which is then chosen.
  EXPECT_EQ(*checkGrubPath(fx.host, kGrub), "/boot/grub2/grub.cfg");
  fx.Write("/boot/efi/EFI/vessmark/grub.cfg/grub.cfg", "x\n");
  EXPECT_EQ(*checkGrubPath(fx.host, kGrub), "/boot/efi/EFI/vessmark/grub.cfg/grub.cfg");

  // Other files are used as they stand, whatever the release.
  fx.Write("/etc/login.defs", "x\n");
  EXPECT_EQ(*checkGrubPath(fx.host, "/etc/login.defs"), "/etc/login.defs");

  // A failing release lookup is passed on with a `version get failed: ` prefix.
  fx.host.release = []() -> base::Result<std::string> {
    return base::Error("系统版本文件路径不存在");
  };
  auto no_release = checkGrubPath(fx.host, kGrub);
  ASSERT_FALSE(no_release.ok());
  EXPECT_EQ(no_release.error().text(), "version get failed: 系统版本文件路径不存在");
}

TEST(CheckGrubPath, ReadsTheReleaseOfTheHostRoot) {
  ConfigFixture fx;
  fx.Write(kGrub, "x\n");
  fx.Write("/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n");
  // With no release function, the release file is read below the fixture's root, as the file
  // written above shows.
  fx.host.release = nullptr;  // read below the configuration's own root
  EXPECT_EQ(*checkGrubPath(fx.host, kGrub), "/boot/grub2/grub.cfg");
}

}  // namespace
}  // namespace oska::event::tools
