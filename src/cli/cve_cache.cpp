/*
 * Keeps the cache file of the CVE list. Its first line is the save time; a non-empty list adds a
 * table and the commands to run. GetCVEinfos fetches from the server and writes either the table
 * or the time alone. saveCVEList and updateCVEtime both create the directory first and replace the
 * whole file. ShowLocalCVEList reads the file back, creating it empty when it is missing, and
 * prints it line by line.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include "base/paths.h"
#include "base/posix.h"
#include "cli/cli.h"
#include "cli/text.h"
#include "net/tls_service.h"
#include "utils/safe_file.h"

namespace oska::cli {

namespace {

namespace fs = std::filesystem;

// The first cell is padded to 20 code points; a longer ID widens its own row and shifts the bar.
std::string Row(std::string_view first, std::string_view second) {
  return fmt::format("|{}|{} \n", PadRight(first, 20), second);
}

}  // namespace

std::filesystem::path CVECachePath() { return base::AgentPath("etc/CVEcache_infos"); }

std::string getNowStr() {
  ::tzset();  // the zone as the environment names it now
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[64];
  // The C library's own names of days and months, whatever the operator's locale.
  const std::size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  // strftime returns 0 when the text does not fit the buffer, which yields an empty time line.
  return std::string(buf, n);
}

base::Status ensureDirExist(const fs::path& dir) {
  std::error_code ec;
  // An empty path, as with a bare file name, needs nothing. Anything present at `dir`, directory
  // or not, counts as found. A failed existence check falls through to create_directories, which
  // reports the error.
  if (dir.empty() || fs::exists(dir, ec)) return base::Ok();
  fs::create_directories(dir, ec);
  if (ec) return base::Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return base::Ok();
}

std::string CVECacheText(const std::vector<types::CVE>& list, const std::string& now) {
  std::string text = now + "\n";
  // An empty list gives the time line alone, the same text updateCVEtime writes.
  if (list.empty()) return text;
  text += Row("CVE", "Description");
  for (const types::CVE& c : list) text += Row(c.CveID, c.CveDescription);
  text +=
      "please run the following command to refresh:\n"
      "/opt/oska-agent/usr/bin/torva-agent/oska-agent refresh\n"
      "please run the following command to update:\n"
      "/opt/oska-agent/usr/bin/torva-agent/oska-agent update\n";
  return text;
}

// The file is replaced as a whole, so a reader (or a crash) never sees half a list.
base::Status saveCVEList(const fs::path& path, const std::vector<types::CVE>& list,
                         std::ostream& out) {
  if (auto st = ensureDirExist(path.parent_path()); !st.ok()) {
    out << "打开CVEcache_infos文件失败: " << st.error().text() << "\n";
    return st;
  }
  if (auto st = utils::ReplaceFile(path, CVECacheText(list, getNowStr()), 0644); !st.ok()) {
    out << "CVEcache_infos写入内容失败: " << st.error().text() << "\n";
    return st;
  }
  return base::Ok();
}

base::Status updateCVEtime(const fs::path& path, std::ostream& out) {
  if (auto st = ensureDirExist(path.parent_path()); !st.ok()) {
    out << "打开CVEcache_infos文件失败: " << st.error().text() << "\n";
    return st;
  }
  if (auto st = utils::ReplaceFile(path, CVECacheText({}, getNowStr()), 0644); !st.ok()) {
    out << "CVEcache_infos更新时间失败: " << st.error().text() << "\n";
    return st;
  }
  return base::Ok();
}

base::Status GetCVEinfos(const config::AgentOptions& options, const fs::path& path,
                         std::ostream& out) {
  // A configuration without these sections ends the call before any request is made.
  if (!options.AgentConfig || !options.AgentConfig->Base) {
    return base::Error("options pkg agentConfig Base yaml is nil");
  }
  utils::FileTool tool(config::SnapshotBase(*options.AgentConfig->Base),
                       net::GetTLSServiceInstance().GetTLSTransport());
  auto list = tool.GetCVEList();
  if (!list.ok()) return list.error();
  // A server error leaves the file untouched; an empty answer still rewrites it, with only the new
  // time.
  if (list->empty()) return updateCVEtime(path, out);
  return saveCVEList(path, *list, out);
}

base::Status ShowLocalCVEList(const fs::path& path, std::ostream& out) {
  if (auto st = ensureDirExist(path.parent_path()); !st.ok()) {
    out << fmt::format("创建CVEcache_infos失败:{} \n", st.error().text());
    return st;
  }
  // O_CREAT turns a missing cache into an empty file that prints nothing. O_NOFOLLOW makes open
  // fail when the final name is a symbolic link.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    base::Error err(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
    out << "打开CVEcache_infos文件失败: " << err.text() << "\n";
    return err;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
      out << "打开CVEcache_infos文件失败: " << err.text() << "\n";
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  // Each line is printed with a blank before its break and a trailing CR dropped, and a final
  // newline adds no empty line: "t\r\nx\n" prints "t \nx \n".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out << line << " \n";
    start = end + 1;
  }
  out.flush();
  return base::Ok();
}

}  // namespace oska::cli
