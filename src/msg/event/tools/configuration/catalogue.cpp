/*
 * Maps host paths below a configurable root, following links the way the host would, and builds a
 * ConfigHost from handler dependencies with real-host defaults. It also defines the catalogue
 * tables and converts scan records to and from ordered JSON. The readers are lenient: a missing or
 * mistyped group or value leaves that part empty instead of failing.
 */
#include "msg/event/tools/configuration/catalogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace oska::event::tools {
namespace {

namespace fs = std::filesystem;

// Links followed in one walk before the walk gives up, as the kernel does.
constexpr int kMaxLinks = 40;

// Splits on '/' and drops empty pieces, so "//etc//ssh/" gives {"etc","ssh"} and "" gives none;
// "." and ".." are kept as pieces.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

fs::path Join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

// Every key is written, an empty map as {}, so the JSON always names each item.
void ToJsonMap(nlohmann::ordered_json& j, const char* key, const ConfigMap& m) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  j[key] = std::move(obj);
}

// Clears the map first; a missing or non-object key leaves it empty, and non-string values are
// dropped without an error.
void FromJsonMap(const nlohmann::ordered_json& j, const char* key, ConfigMap& m) {
  m.clear();
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) m[k] = v.get<std::string>();
  }
}

}  // namespace

// The pieces are joined literally: "." and ".." are not collapsed here, as they are in Resolve.
fs::path ConfigHost::Path(std::string_view absolute) const {
  return Join(root, Components(absolute));
}

fs::path ConfigHost::Resolve(std::string_view absolute) const {
  // pending is a stack whose back is the next piece to walk; done holds the pieces already
  // resolved below root.
  std::vector<std::string> pending = Components(absolute);
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    // Popping done, but never past empty, keeps ".." inside the root: "/../etc" resolves to
    // root/etc.
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    const fs::path here = Join(root, done) / part;
    struct stat st {};
    // A piece that does not exist ends the walk; it and every later piece are appended unresolved,
    // in their order.
    if (::lstat(here.c_str(), &st) != 0) {
      done.push_back(std::move(part));
      while (!pending.empty()) {
        done.push_back(std::move(pending.back()));
        pending.pop_back();
      }
      break;
    }
    // After kMaxLinks links, any further link is kept as a plain piece instead of being followed.
    if (S_ISLNK(st.st_mode) && links < kMaxLinks) {
      ++links;
      // The buffer is one byte longer than the size lstat reports (256 when that is 0), so a
      // target that fills it counts as truncated and the link stays a plain piece.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        // An absolute target restarts at the root, and a relative one continues from the link's
        // directory. Its pieces are pushed reversed so its first piece comes next: with root
        // /srv/h and etc linking to /data/etc, /etc/x becomes /srv/h/data/etc/x.
        if (target.front() == '/') done.clear();
        std::vector<std::string> parts = Components(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
        continue;
      }
    }
    done.push_back(std::move(part));
  }
  return Join(root, done);
}

// A missing host_root, clock or files falls back to the real host; runner and log are taken as
// given, and release stays unset.
ConfigHost ConfigHost::From(const HandlerDeps& deps, base::ContextPtr ctx) {
  ConfigHost host;
  host.root = deps.host_root.empty() ? fs::path("/") : deps.host_root;
  host.runner = deps.runner;
  host.ctx = std::move(ctx);
  host.clock = deps.clock ? deps.clock : &base::SystemClock();
  host.files = deps.files ? deps.files : &SystemFiles();
  host.log = deps.agent_log;
  return host;
}

// "cmd" appears only when it is set, and Check is never written.
void to_json(nlohmann::ordered_json& j, const AppInfo& info) {
  j = nlohmann::ordered_json::object();
  j["path"] = info.Path;
  j["parser"] = info.Parser;
  if (!info.Cmd.empty()) j["cmd"] = info.Cmd;
}

// The doubled braces print single ones, so an item without Cmd logs as "{/etc/login.defs common
// }"; Check is not shown.
std::string AppInfoText(const AppInfo& info) {
  return fmt::format("{{{} {} {}}}", info.Path, info.Parser, info.Cmd);
}

const std::map<std::string, AppInfo> appConfigMap = {
    {"limits", {"/etc/security/limits.conf", "limits", ""}},
    {"systemd", {"/etc/systemd/system.conf", "system_ini", ""}},
    {"vsftp", {"/etc/vsftpd/vsftpd.conf", "equal", "systemctl restart vsftpd"}},
    {"grub", {"/boot/efi/EFI/torva/grub.cfg/grub.cfg", "grub", ""}},
};

const std::map<std::string, AppInfo> securityConfigMap = {
    // A restart on a file the daemon refuses would leave the host without remote logins.
    {"sshd", {"/etc/ssh/sshd_config", "common", "systemctl restart sshd", "sshd -t -f"}},
    {"login", {"/etc/login.defs", "common", ""}},
    // No follow-up: sourcing the file in a child shell changes nothing for any other process; the
    // settings hold from the next login.
    {"profile", {"/etc/profile", "profile", ""}},
    {"system-auth", {"/etc/pam.d/system-auth", "pam", ""}},
    {"password-auth", {"/etc/pam.d/password-auth", "pam", ""}},
};

void to_json(nlohmann::ordered_json& j, const AppsConfig& c) {
  j = nlohmann::ordered_json::object();
  ToJsonMap(j, "limits", c.LimitsConfig);
  ToJsonMap(j, "systemd", c.SystemConfig);
  ToJsonMap(j, "vsftp", c.VsftpConfig);
  ToJsonMap(j, "grub", c.GrubConfig);
}

void to_json(nlohmann::ordered_json& j, const SecurityConfig& c) {
  j = nlohmann::ordered_json::object();
  ToJsonMap(j, "sshd", c.SshdConfig);
  ToJsonMap(j, "login", c.LoginConfig);
  ToJsonMap(j, "profile", c.ProfileConfig);
  ToJsonMap(j, "system-auth", c.SysAuthConfig);
  ToJsonMap(j, "password-auth", c.PassAuthConfig);
}

void to_json(nlohmann::ordered_json& j, const SystemConfig& c) {
  j = nlohmann::ordered_json::object();
  j["app"] = c.AppsConfig;
  j["security"] = c.SecurityConfig;
  ToJsonMap(j, "kernel", c.KernelConfig);
}

void from_json(const nlohmann::ordered_json& j, AppsConfig& c) {
  FromJsonMap(j, "limits", c.LimitsConfig);
  FromJsonMap(j, "systemd", c.SystemConfig);
  FromJsonMap(j, "vsftp", c.VsftpConfig);
  FromJsonMap(j, "grub", c.GrubConfig);
}

void from_json(const nlohmann::ordered_json& j, SecurityConfig& c) {
  FromJsonMap(j, "sshd", c.SshdConfig);
  FromJsonMap(j, "login", c.LoginConfig);
  FromJsonMap(j, "profile", c.ProfileConfig);
  FromJsonMap(j, "system-auth", c.SysAuthConfig);
  FromJsonMap(j, "password-auth", c.PassAuthConfig);
}

void from_json(const nlohmann::ordered_json& j, SystemConfig& c) {
  // Every map is reset first, so a group that is missing or not an object stays empty, and input
  // that is not an object gives an empty record.
  c = {};
  if (!j.is_object()) return;
  if (auto it = j.find("app"); it != j.end() && it->is_object()) from_json(*it, c.AppsConfig);
  if (auto it = j.find("security"); it != j.end() && it->is_object()) {
    from_json(*it, c.SecurityConfig);
  }
  FromJsonMap(j, "kernel", c.KernelConfig);
}

// The keys mix styles ("driver" beside "DriverVersion"), and from_json reads the same spellings.
void to_json(nlohmann::ordered_json& j, const NetInterface& n) {
  j = nlohmann::ordered_json::object();
  j["name"] = n.Name;
  j["mac"] = n.Mac;
  j["ipv4"] = n.Ipv4;
  j["driver"] = n.DriverName;
  j["DriverVersion"] = n.DriverVersion;
  j["firmware_version"] = n.FirmwareVersion;
}

void from_json(const nlohmann::ordered_json& j, NetInterface& n) {
  // A missing or non-string value reads as an empty string, never as an error.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  n.Name = text("name");
  n.Mac = text("mac");
  n.Ipv4 = text("ipv4");
  n.DriverName = text("driver");
  n.DriverVersion = text("DriverVersion");
  n.FirmwareVersion = text("firmware_version");
}

// Joins the errors in order with "; ", for example "error: a; error: b"; with no errors the text
// is empty.
std::string ErrorCollector::Summary() const { return fmt::format("{}", fmt::join(Errors, "; ")); }

}  // namespace oska::event::tools
