// The host configuration files the server shows and edits (the catalogue), the record a scan
// fills, and what the configuration readers and writers are given to reach the host.
//
// The catalogue tables are built during static initialisation and never change afterwards; any
// number of threads may read them without a lock. ErrorCollector and the records are plain
// values owned by their caller.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "msg/event/handler.h"
#include "utils/command_runner.h"
#include "utils/host.h"

namespace oska::event::tools {

// A file as the writers handle it: every line keeps its own "\n" except the piece after the
// last one (empty when the file ends with a line end).
using Lines = std::vector<std::string>;
// Requested settings of one item: setting name to any JSON value.
using Settings = std::map<std::string, nlohmann::json>;
// A file as the readers report it: setting name to text value.
using ConfigMap = std::map<std::string, std::string>;

// What the configuration tools touch outside themselves. Catalogue paths are host paths
// ("/etc/ssh/sshd_config") and are reached below `root`; every command goes through `runner`
// under `ctx`, every directory, file, copy and removal the writers make through `files`.
struct ConfigHost {
  std::filesystem::path root = "/";
  std::shared_ptr<utils::CommandRunner> runner;
  base::ContextPtr ctx;
  base::Clock* clock = &base::SystemClock();
  HostFiles* files = &SystemFiles();
  log::Logger log;
  // The OS release text of the host; when unset, utils::GetOsRelease reads it below `root`.
  std::function<base::Result<std::string>()> release;

  // The file that host path `absolute` names below the root, as written (links not followed).
  std::filesystem::path Path(std::string_view absolute) const;
  // The same with every symbolic link on the way followed inside the root, the way the host
  // itself would see it: an absolute link target starts again at the root, and ".." never
  // leaves it. A missing part ends the walk; the rest is appended as it stands.
  std::filesystem::path Resolve(std::string_view absolute) const;

  static ConfigHost From(const HandlerDeps& deps, base::ContextPtr ctx);
};

// One catalogue item.
struct AppInfo {
  std::string Path;    // absolute host path of the file
  std::string Parser;  // a key of parserMap
  std::string Cmd;     // run after a successful write; may be empty
  // A check of the written file, given the file's path as its last word, run before Cmd; when
  // it fails the file is put back as it was and Cmd is not run. May be empty.
  std::string Check = {};
};
void to_json(nlohmann::ordered_json& j, const AppInfo& info);
// "{path parser cmd}", the way the writers log an item.
std::string AppInfoText(const AppInfo& info);

extern const std::map<std::string, AppInfo> appConfigMap;       // group "app"
extern const std::map<std::string, AppInfo> securityConfigMap;  // group "security"

struct AppsConfig {
  ConfigMap LimitsConfig;  // limits
  ConfigMap SystemConfig;  // systemd
  ConfigMap VsftpConfig;   // vsftp
  ConfigMap GrubConfig;    // grub
};

struct SecurityConfig {
  ConfigMap SshdConfig;      // sshd
  ConfigMap LoginConfig;     // login
  ConfigMap ProfileConfig;   // profile
  ConfigMap SysAuthConfig;   // system-auth
  ConfigMap PassAuthConfig;  // password-auth
};

// The result of a scan. Its group keys are the catalogue item names, so that a scan and a
// write request speak one vocabulary.
struct SystemConfig {
  struct AppsConfig AppsConfig;          // app
  struct SecurityConfig SecurityConfig;  // security
  ConfigMap KernelConfig;                // kernel: "sysctl -a"
};
void to_json(nlohmann::ordered_json& j, const AppsConfig& c);
void to_json(nlohmann::ordered_json& j, const SecurityConfig& c);
void to_json(nlohmann::ordered_json& j, const SystemConfig& c);
void from_json(const nlohmann::ordered_json& j, AppsConfig& c);
void from_json(const nlohmann::ordered_json& j, SecurityConfig& c);
void from_json(const nlohmann::ordered_json& j, SystemConfig& c);

// One physical network interface.
struct NetInterface {
  std::string Name;             // name
  std::string Mac;              // mac
  std::string Ipv4;             // ipv4: first IPv4 address without prefix length, or empty
  std::string DriverName;       // driver
  std::string DriverVersion;    // DriverVersion
  std::string FirmwareVersion;  // firmware_version
};
void to_json(nlohmann::ordered_json& j, const NetInterface& n);
void from_json(const nlohmann::ordered_json& j, NetInterface& n);

// The failures of a scan, in the order they happened.
struct ErrorCollector {
  std::vector<std::string> Errors;

  void Add(const base::Error& error) { Errors.push_back("error: " + error.text()); }
  bool HasError() const { return !Errors.empty(); }
  std::string Summary() const;
};

}  // namespace oska::event::tools
