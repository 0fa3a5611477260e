// A host root holding every file of the configuration catalogue as a freshly installed host
// has it, for the tests of the configuration tasks.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/file_fixture.h"

namespace oska::testing {

inline constexpr std::string_view kCatalogueGrub = "/boot/efi/EFI/torva/grub.cfg/grub.cfg";

// Every catalogue file, the kernel's /proc/version and /etc/sysctl.conf.
inline void WriteCatalogueHost(const std::filesystem::path& root) {
  WriteHostFile(root, "/etc/security/limits.conf", "# limits\n* soft nofile 1024\n");
  WriteHostFile(root, "/etc/systemd/system.conf", "[Manager]\nDefaultTasksMax=15%\n");
  WriteHostFile(root, "/etc/vsftpd/vsftpd.conf", "anonymous_enable=YES\n", 0600);
  WriteHostFile(root, "/proc/version", "Linux version 5.14.0-1.x86_64 (b@h) #1 SMP\n");
  WriteHostFile(root, kCatalogueGrub,
                "menuentry 'x' {\n\tlinux /vmlinuz-5.14.0-1.x86_64 ro quiet audit=1\n}\n", 0600);
  WriteHostFile(root, "/etc/ssh/sshd_config", "PermitRootLogin yes\n", 0600);
  WriteHostFile(root, "/etc/login.defs", "PASS_MAX_DAYS\t99999\n");
  WriteHostFile(root, "/etc/profile", "if [ -x /x ]; then\n  :\nfi\numask 022\n");
  WriteHostFile(root, "/etc/pam.d/system-auth", "auth        required      pam_env.so\n");
  WriteHostFile(root, "/etc/pam.d/password-auth", "auth required pam_env.so\n");
  WriteHostFile(root, "/etc/sysctl.conf", "# kernel\nnet.ipv4.ip_forward = 0\n");
}

}  // namespace oska::testing
