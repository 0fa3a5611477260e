/*
 * Runs the `refresh` and `update` operator commands and the dialogue behind `update`. Both load
 * agent.yaml through LoadOptions first and stop with its error when that fails. `refresh` fetches
 * the server's list into the cache file and then prints the cache whatever the fetch did. `update`
 * fetches the list and asks in turn for the user, the password, the positions to repair and the
 * upgrade mode, then hands them all to reportRepairCVES.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/cli.h"
#include "cli/text.h"
#include "config/loader.h"
#include "log/logger.h"
#include "net/tls_service.h"

namespace oska::cli {

namespace {

// Loads and checks agent.yaml as `start` does.
base::Result<config::AgentOptions> LoadOptions() {
  // Load errors stop here, so Check runs only on a configuration that loaded. All its problems are
  // joined with blanks inside brackets: problems "a" and "b" give "配置解析错误:[a b]".
  log::Logger logger = log::Default();
  config::AgentOptions options;
  options.Config = config::DefaultConfigPath();
  options.AgentConfig = std::make_shared<config::AgentConfig>();
  if (auto st = config::TryLoadFromDisk(options); !st.ok()) {
    logger.Errorf("读取配置失败:err {}", st.error().text());
    return st.error();
  }
  auto problems = config::Check(&options);
  if (!problems.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i > 0) list += ' ';
      list += problems[i].text();
    }
    list += ']';
    const std::string text = "配置解析错误:" + list;
    logger.Error(text);
    return base::Error(text);
  }
  return options;
}

}  // namespace

base::Status ShowLocalCVEList(const std::filesystem::path& path) {
  return ShowLocalCVEList(path, std::cout);
}

base::Status RefreshRun() {
  auto options = LoadOptions();
  if (!options.ok()) return options.error();
  const auto path = CVECachePath();
  // The exit status comes from printing the cache, so a failed fetch alone does not fail
  // `refresh`.
  if (auto st = GetCVEinfos(*options, path, std::cout); !st.ok()) {
    // The old list is shown all the same; say why it is not a new one.
    std::cerr << "CVE list not refreshed: " << st.error().text() << std::endl;
  }
  return ShowLocalCVEList(path, std::cout);
}

base::Status UpdateRun() {
  auto options = LoadOptions();
  if (!options.ok()) return options.error();
  return UpdateDialogue(*options, net::GetTLSServiceInstance().GetTLSTransport(),
                        LineIO::Standard());
}

base::Status UpdateDialogue(const config::AgentOptions& options,
                            std::shared_ptr<net::HttpTransport> transport, LineIO& io) {
  std::ostream& out = io.out();
  utils::FileTool tool(config::SnapshotBase(*options.AgentConfig->Base), std::move(transport));
  auto fetched = tool.GetCVEList();
  if (!fetched.ok()) return fetched.error();
  std::vector<types::CVE> list = std::move(fetched).value();
  // The positions shown, typed and reported all index this sorted list, so the same vector must
  // reach selectRepairCVE and reportRepairCVES. The list is sorted by CveID text, descending, and
  // equal IDs keep the server's order.
  std::stable_sort(list.begin(), list.end(),
                   [](const types::CVE& a, const types::CVE& b) { return a.CveID > b.CveID; });
  out << printCVEList(list, {});

  out << "please input user:";
  auto user = io.ReadLine();
  if (!user.ok()) return user.error();
  const std::string user_name = TrimSpace(*user);
  out << "输入的用户: " << user_name << "\n";

  out << "please input password:";
  auto secret = io.ReadSecret();
  if (!secret.ok()) return secret.error();
  // Leading and trailing blanks are stripped from the password as well.
  const std::string password = TrimSpace(*secret);

  auto selected = selectRepairCVE(list, io);
  if (!selected.ok()) return selected.error();

  out << "是否选择升级最新版本【YES】,默认为仅升到CVE关联的软件包版本【NO】\n please input YES or "
         "NO:";
  auto answer = io.ReadLine();
  if (!answer.ok()) return answer.error();
  const std::string yes_no = TrimSpace(*answer);
  out << "是否升级: " << yes_no << "\n";
  // Only "yes", in any letter case, asks for the latest versions; an empty answer or any other one
  // means NO.
  std::string lower = yes_no;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  reportRepairCVES(list, *selected, user_name, password, lower == "yes", tool, out);
  out.flush();
  return base::Ok();
}

}  // namespace oska::cli
