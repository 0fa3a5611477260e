// The local CVE commands an operator runs on the host: `check` shows the CVE list saved in the
// cache file, `refresh` asks the management server for the host's list and saves it, and
// `update` lets the operator pick CVEs from the server's list and asks the server to repair
// them. They run as short-lived processes beside the agent service and share only the
// configuration file with it, which they read.
//
// Thread-safety: the interactive parts use the given LineIO from one thread; GetCVEinfos may run
// on any thread (the agent's periodic refresh), one at a time per cache file.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/options.h"
#include "types/message.h"
#include "utils/file_tool.h"

namespace oska::cli {

// "/opt/oska-agent/etc/CVEcache_infos" under the current install root.
std::filesystem::path CVECachePath();

// Reads operator answers line by line and writes the dialogue. A secret read from a terminal is
// not echoed; from anything else it is read like any other line.
class LineIO {
 public:
  // `secret_fd` is the descriptor behind `in`, checked for being a terminal; -1 for none.
  LineIO(std::istream& in, std::ostream& out, int secret_fd = -1)
      : in_(in), out_(out), secret_fd_(secret_fd) {}
  // The standard streams.
  static LineIO& Standard();

  // One line without its line break; an error once the input has ended or failed.
  base::Result<std::string> ReadLine();
  base::Result<std::string> ReadSecret();
  std::ostream& out() { return out_; }

 private:
  std::istream& in_;
  std::ostream& out_;
  int secret_fd_;
};

// ---- cache file ----------------------------------------------------------------------------

// The current local time as "Mon, 14 Dec 2026 10:21:14 UTC".
std::string getNowStr();
// Creates `dir` with its parents (0777 before the umask) when it cannot be found.
base::Status ensureDirExist(const std::filesystem::path& dir);
// The cache file's contents for `list`, saved at `now`.
std::string CVECacheText(const std::vector<types::CVE>& list, const std::string& now);
// Replace the cache file with the list, or with the time line alone; failures are printed.
base::Status saveCVEList(const std::filesystem::path& path, const std::vector<types::CVE>& list,
                         std::ostream& out);
base::Status updateCVEtime(const std::filesystem::path& path, std::ostream& out);
// Asks the server for the list and saves it; on any error the cache keeps its old contents.
base::Status GetCVEinfos(const config::AgentOptions& options, const std::filesystem::path& path,
                         std::ostream& out);

// ---- interactive repair --------------------------------------------------------------------

// The table of `list`, positions counted from 1, the selected ones marked "*".
std::string printCVEList(const std::vector<types::CVE>& list, const std::set<int>& selected);
// start..end inclusive.
base::Result<std::vector<int>> rangeNumbers(int start, int end);
// Lets the operator toggle positions of `list` until "q"; the selected positions.
base::Result<std::set<int>> selectRepairCVE(const std::vector<types::CVE>& list, LineIO& io);
// Sends the repair request for the selected positions; every outcome is printed, none fails.
void reportRepairCVES(const std::vector<types::CVE>& list, const std::set<int>& selected,
                      const std::string& user, const std::string& password, bool upgraded_latest,
                      const utils::FileTool& tool, std::ostream& out);

// ---- the commands --------------------------------------------------------------------------

base::Status ShowLocalCVEList(const std::filesystem::path& path, std::ostream& out);
base::Status ShowLocalCVEList(const std::filesystem::path& path);
base::Status RefreshRun();
base::Status UpdateRun();
// UpdateRun's dialogue on `io` with the loaded configuration and a given transport.
base::Status UpdateDialogue(const config::AgentOptions& options,
                            std::shared_ptr<net::HttpTransport> transport, LineIO& io);

}  // namespace oska::cli
