#include "utils/run_record.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/input_file.h"
#include "base/paths.h"
#include "base/private_dir.h"
#include "utils/safe_file.h"

namespace oska::utils {
namespace {

namespace fs = std::filesystem;

std::string BootId() {
  base::InputFile in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Field 22 of /proc/<pid>/stat; empty when the process is gone. The command name (field 2) may
// hold spaces and parentheses, so the count starts after its last ')'.
std::string StartTime(pid_t pid) {
  base::InputFile in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return "";
  const auto close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return "";
  }
  return field;
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

fs::path RunRecordDir() { return base::AgentPath("var/run/scripts"); }

RunRecord RunRecord::Begin(pid_t pgid, const fs::path& dir) {
  const std::string started = StartTime(pgid);
  if (started.empty()) return RunRecord();
  if (!base::MakePrivateDir(dir.parent_path()).ok() || !base::MakePrivateDir(dir).ok()) {
    return RunRecord();
  }
  const fs::path path = dir / std::to_string(pgid);
  // A record of the same number is one a crash left; the group it named is gone or ended.
  ::unlink(path.c_str());
  if (!WriteNewFile(path, fmt::format("{} {}\n", BootId(), started), 0600).ok()) {
    return RunRecord();
  }
  return RunRecord(path);
}

RunRecord::~RunRecord() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<pid_t> EndLeftoverRuns(const fs::path& dir) {
  std::vector<pid_t> killed;
  std::error_code ec;
  const std::string boot = BootId();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!AllDigits(name) || name.size() > 9) {
      fs::remove(entry.path(), ec);
      continue;
    }
    const pid_t pgid = static_cast<pid_t>(std::stol(name));
    base::InputFile in(entry.path());
    std::string recorded_boot, recorded_start;
    in >> recorded_boot >> recorded_start;
    in.close();
    // After a reboot nothing of the old run is left; a live leader must be the one recorded.
    // With the leader gone, members of its group still hold the number, so no later process
    // can lead a group of that number while they live.
    const std::string now_start = StartTime(pgid);
    const bool same_run = pgid > 1 && !recorded_boot.empty() && recorded_boot == boot &&
                          (now_start.empty() || now_start == recorded_start);
    if (same_run && ::kill(-pgid, SIGKILL) == 0) killed.push_back(pgid);
    fs::remove(entry.path(), ec);
  }
  return killed;
}

int RemoveStaleScripts(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= 3 || name.substr(name.size() - 3) != ".sh") continue;
    if (!AllDigits(std::string_view(name).substr(0, name.size() - 3))) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace oska::utils
